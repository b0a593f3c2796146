// The network record: one host adapter with a usable IPv4 address, or the display board's
// own network as its MCU reports it. Plain values, copied member by member; their member
// order is part of the exported interface.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class NetworkInfo {
public:
    NetworkInfo() = default;

    std::uint32_t index = 0;
    bool connected = false;
    bool reserved = false;
    std::int32_t type = 3;  // 0 wired, 1 IEEE 802.11, -1 display board, 3 not classified
    std::string mac;
    std::string ip;
    std::string localIp;
    std::string adapterName;
    std::string name;
    std::uint32_t mask = 0;  // network byte order in memory, as the system converts a prefix
    std::vector<std::string> gateways;
    std::vector<std::string> dhcpServers;
};

class NetworkInfoList {
public:
    NetworkInfoList() = default;

    std::list<NetworkInfo> wired;
    std::list<NetworkInfo> wireless;
};

// Named by the enumeration's signature; carries nothing.
class DeviceInfo {};
