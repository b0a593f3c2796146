// The network seam: what the IP helper and wireless calls of platform/win/Net.h read from
// the system. Two implementations: the real Linux system (src/platform/linux, rtnetlink and
// nl80211) and the simulated one (src/platform/sim/SimNetwork.h). The Win32 functions
// (src/platform/net) build their documented buffers from these snapshots, so both systems
// share one implementation of the sizing protocols.
//
// Every operation may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/Types.h"

namespace platform {
namespace net {

// An IPv4 address with the length of its on-link prefix. The address is in network byte
// order (as in struct in_addr), so 192.168.1.10 has the bytes C0 A8 01 0A in memory.
struct Ipv4Prefix {
    std::uint32_t address = 0;
    std::uint8_t prefixLength = 0;
};

// One adapter as the system reports it.
struct Adapter {
    std::uint32_t index = 0;  // interface index, never 0 for a real interface
    std::uint32_t type = 1;   // IF_TYPE_*; IF_TYPE_SOFTWARE_LOOPBACK marks the loopback adapter
    std::vector<std::uint8_t> mac;           // hardware address, at most 8 bytes are reported
    std::vector<Ipv4Prefix> addresses;       // IPv4 addresses, the primary one first
    std::vector<std::uint32_t> gateways;     // network byte order, the system's order
    std::vector<std::uint32_t> dhcpServers;  // network byte order
    std::uint32_t operStatus = 0;  // MIB_IFROW code: IF_OPER_STATUS_NON_OPERATIONAL .. _OPERATIONAL
    bool adminUp = false;
    std::string adapterName;   // "{GUID}", the join key of the enumeration (byte exact)
    std::string dnsSuffix;     // UTF-8; empty when the system records none
    std::string friendlyName;  // UTF-8 connection name
};

// One network that a wireless interface sees.
struct WirelessNetwork {
    std::string ssid;         // the SSID's bytes (0 to 32), not necessarily text
    std::uint32_t flags = 0;  // WLAN_AVAILABLE_NETWORK_* (bit 0: connected)
    bool securityEnabled = false;
};

// One wireless interface; its GUID is the one in its adapter's adapterName.
struct WirelessInterface {
    GUID guid{};
    std::uint32_t state = 0;  // WLAN_INTERFACE_STATE
    std::vector<WirelessNetwork> networks;
};

using AdapterTable = std::vector<Adapter>;

// The Win32 functions of the seam, for BeginCall and the simulation's counters and faults.
enum class NetCall {
    GetAdaptersInfo,
    GetIfEntry,
    GetAdaptersAddresses,
    WlanOpenHandle,
    WlanEnumInterfaces,
    WlanGetAvailableNetworkList,
};
constexpr int kNetCallCount = 6;

class NetworkSystem {
public:
    virtual ~NetworkSystem() = default;

    // Called first by each Win32 function of the seam. A result other than ERROR_SUCCESS is
    // returned by that function as its failure (the simulation's faults); the real system
    // always answers ERROR_SUCCESS.
    virtual DWORD BeginCall(NetCall call) = 0;

    // Every adapter, the loopback adapter included, in the system's order. The table is
    // immutable and may be shared with other callers. On failure: an error code, out untouched.
    virtual DWORD Adapters(std::shared_ptr<const AdapterTable>& out) = 0;

    // The wireless interfaces with their current state; their networks may be left empty
    // (AvailableNetworks reads them). A system without wireless support answers success
    // with no interfaces.
    virtual DWORD WirelessInterfaces(std::vector<WirelessInterface>& out) = 0;

    // The networks that one wireless interface sees. ERROR_NOT_FOUND for an unknown GUID.
    virtual DWORD AvailableNetworks(const GUID& interfaceGuid,
                                    std::vector<WirelessNetwork>& out) = 0;
};

// The system chosen by platform::CurrentSystem().
NetworkSystem& CurrentNetworkSystem();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, the form of adapter names.
std::string FormatGuid(const GUID& guid);

// The GUID that the Linux system gives the interface of this name: the name-based
// (SHA-1, version 5) UUID of the name's bytes in the namespace kInterfaceGuidNamespace,
// so it is the same across enumerations, processes and restarts.
GUID InterfaceGuidFromName(const std::string& interfaceName);
extern const GUID kInterfaceGuidNamespace;  // {5C0E3A1D-7B42-4F8E-9D16-A2E4C3B07F51}

// Dotted-decimal text of an address in network byte order, and its parser (false for
// anything but four decimal parts 0..255).
std::string FormatIpv4(std::uint32_t address);
bool ParseIpv4(const std::string& text, std::uint32_t& address);

// Blocks handed out by the Wlan* calls and not yet given to WlanFreeMemory.
std::size_t OutstandingWlanMemory();

}  // namespace net
}  // namespace platform
