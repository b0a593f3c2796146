// The network record: one host adapter with a usable IPv4 address, or the display board's
// own network as its MCU reports it. Plain values, copied member by member; their member
// order is part of the exported interface.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// The values of NetworkInfo::type, which the network items of a reply carry as they are.
namespace QXNetworkType {
constexpr std::int32_t kWired = 0;
constexpr std::int32_t kWireless = 1;  // IEEE 802.11
constexpr std::int32_t kBoard = -1;    // the display board's own network
constexpr std::int32_t kUnclassified = 3;
}  // namespace QXNetworkType

class NetworkInfo {
public:
    NetworkInfo() = default;

    std::uint32_t index = 0;
    bool connected = false;
    bool reserved = false;
    std::int32_t type = QXNetworkType::kUnclassified;  // a QXNetworkType value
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
