// Building blocks for tests on the simulated network (platform/sim/SimNetwork.h):
// adapters and wireless interfaces described in a line each.
//
//   SimNetwork::SetAdapters({SimAdapter(7).Ip("192.168.1.10/24").Gateway("192.168.1.1"),
//                            SimAdapter(9).Wireless().Ip("10.0.0.5/16")});
//   SimNetwork::SetWirelessInterfaces({SimWlan(9).Connected().Network("HomeNet", true)});
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "platform/net/NetworkSystem.h"
#include "platform/sim/SimNetwork.h"

namespace simnet {

// The GUID a test adapter of this index carries in its adapter name.
inline GUID GuidForIndex(std::uint32_t index) {
    return GUID{0x1000 + index,
                0xABCD,
                0x4EF0,
                {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, static_cast<std::uint8_t>(index)}};
}

inline std::string AdapterNameForIndex(std::uint32_t index) {
    return platform::net::FormatGuid(GuidForIndex(index));
}

class SimAdapter {
public:
    explicit SimAdapter(std::uint32_t index) {
        a_.index = index;
        a_.type = IF_TYPE_ETHERNET_CSMACD;
        a_.adminUp = true;
        a_.operStatus = IF_OPER_STATUS_OPERATIONAL;
        a_.adapterName = AdapterNameForIndex(index);
        a_.friendlyName = "Ethernet " + std::to_string(index);
        a_.mac = {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(index)};
    }

    SimAdapter& Type(std::uint32_t type) {
        a_.type = type;
        return *this;
    }
    SimAdapter& Wireless() { return Type(IF_TYPE_IEEE80211); }
    SimAdapter& Loopback() { return Type(IF_TYPE_SOFTWARE_LOOPBACK); }
    SimAdapter& Mac(const std::string& text) {
        EXPECT_TRUE(platform::sim::SimNetwork::ParseMac(text, a_.mac)) << text;
        return *this;
    }
    SimAdapter& MacBytes(std::vector<std::uint8_t> bytes) {
        a_.mac = std::move(bytes);
        return *this;
    }
    SimAdapter& Ip(const std::string& prefix) {
        platform::net::Ipv4Prefix p;
        EXPECT_TRUE(platform::sim::SimNetwork::ParsePrefix(prefix, p)) << prefix;
        a_.addresses.push_back(p);
        return *this;
    }
    SimAdapter& Gateway(const std::string& text) {
        a_.gateways.push_back(Parse(text));
        return *this;
    }
    SimAdapter& Dhcp(const std::string& text) {
        a_.dhcpServers.push_back(Parse(text));
        return *this;
    }
    SimAdapter& Oper(std::uint32_t status) {
        a_.operStatus = status;
        return *this;
    }
    SimAdapter& Suffix(const std::string& utf8) {
        a_.dnsSuffix = utf8;
        return *this;
    }
    SimAdapter& Friendly(const std::string& utf8) {
        a_.friendlyName = utf8;
        return *this;
    }
    SimAdapter& AdapterName(const std::string& name) {
        a_.adapterName = name;
        return *this;
    }

    operator platform::net::Adapter() const { return a_; }

private:
    static std::uint32_t Parse(const std::string& text) {
        std::uint32_t v = 0;
        EXPECT_TRUE(platform::net::ParseIpv4(text, v)) << text;
        return v;
    }

    platform::net::Adapter a_;
};

class SimWlan {
public:
    // The wireless interface of the adapter SimAdapter(index) (same GUID).
    explicit SimWlan(std::uint32_t index) {
        i_.guid = GuidForIndex(index);
        i_.state = wlan_interface_state_disconnected;
    }

    SimWlan& Guid(const GUID& guid) {
        i_.guid = guid;
        return *this;
    }
    SimWlan& State(std::uint32_t state) {
        i_.state = state;
        return *this;
    }
    SimWlan& Connected() { return State(wlan_interface_state_connected); }
    SimWlan& Network(const std::string& ssid, bool connected) {
        platform::net::WirelessNetwork n;
        n.ssid = ssid;
        n.flags = connected ? WLAN_AVAILABLE_NETWORK_CONNECTED : 0;
        i_.networks.push_back(n);
        return *this;
    }

    operator platform::net::WirelessInterface() const { return i_; }

private:
    platform::net::WirelessInterface i_;
};

}  // namespace simnet
