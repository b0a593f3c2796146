// The network seam over the real Linux system.
//
// Adapters come from rtnetlink (libnl-route-3): links, IPv4 addresses with their prefix
// lengths, and default routes of the main table for the gateways. The table is kept
// between calls and dumped again only after the kernel has announced a change: a socket
// subscribed to the link, IPv4 address and IPv4 route groups is drained (without blocking)
// at the start of every call, and any message on it, or an overrun, marks the table stale.
// The kernel queues those announcements before the change request returns, so a call
// made after a change always sees it. The resolver's and DHCP clients' state files are
// kept too and read again when inotify reports a change in their directories (or, where
// inotify is unavailable, when their modification stamps differ). So a call on an
// unchanged system costs one poll(2).
//
// Wireless interfaces, their state and the networks they see come from nl80211
// (libnl-genl-3), read on every wireless call; a host without nl80211 has none.
// DNS suffix and DHCP server come from systemd-resolved / systemd-networkd run files,
// NetworkManager's internal lease files and dhclient lease files where present.
//
// The sockets are created on the first call and belong to the network namespace the
// process is in at that moment (a process that enters another namespace should do so
// before its first call, e.g. by running under `ip netns exec`).
// Every operation may be called from any thread; one lock serialises them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/NetworkSystem.h"

namespace platform {
namespace linuxsys {

net::NetworkSystem& LinuxNetworkSystem();

// Where the state files are looked for: "/" by default; tests point it at a directory
// laid out like the root file system. Takes effect at the next call.
void SetStateFileRoot(const std::string& root);

// Forgets the kept table, so the next call dumps afresh (the benchmark's cold case).
void DropAdapterSnapshot();

// ---- Mappings and parsers, pure functions (documented in docs/platform.md) ----

// MIB_IFROW operational status of a link: operstate is the kernel's IF_OPER_* value,
// flags its IFF_* flags.
std::uint32_t MapOperStatus(std::uint8_t operstate, unsigned flags);

// IF_TYPE_* of a link: ARPHRD_* hardware type, and whether nl80211 knows the interface.
std::uint32_t MapInterfaceType(unsigned arphrdType, unsigned flags, bool wireless);

// What the DHCP client and resolver files say about one interface.
struct StateFacts {
    std::string dnsSuffix;
    std::vector<std::uint32_t> dhcpServers;  // network byte order
};

// systemd-networkd and NetworkManager (internal client) lease files: KEY=value lines.
// The lease counts only when its ADDRESS is one of `addresses` (a stale lease of an
// interface that has moved on says nothing).
void ApplyKeyValueLease(const std::string& text, const std::vector<std::uint32_t>& addresses,
                        StateFacts& facts);
// systemd-resolved and systemd-networkd per-link files: the first search domain of
// DOMAINS= (routing-only "~" domains skipped), used when no suffix is known yet.
void ApplyLinkDomains(const std::string& text, StateFacts& facts);
// dhclient lease files: the last lease block of `interfaceName` whose fixed-address is one
// of `addresses`.
void ApplyDhclientLeases(const std::string& text, const std::string& interfaceName,
                         const std::vector<std::uint32_t>& addresses, StateFacts& facts);

// The SSID element (id 0) of 802.11 information elements; false when there is none or the
// elements are malformed.
bool SsidFromInformationElements(const std::uint8_t* data, std::size_t length, std::string& ssid);

// What nl80211 reports for one interface (NL80211_CMD_GET_INTERFACE).
struct WifiInterface {
    std::uint32_t ifindex = 0;
    std::string name;
    bool hasSsid = false;
    std::string ssid;  // of the network the interface is connected to
};
// What nl80211 reports for one BSS (NL80211_CMD_GET_SCAN).
struct WifiBss {
    std::string ssid;
    bool associated = false;  // the BSS the interface is associated with / joined
    bool privacy = false;
};
// Parse one generic-netlink message of nl80211; false when it is not one of these.
bool ParseWifiInterfaceMessage(const void* nlmsg, WifiInterface& out);
bool ParseWifiBssMessage(const void* nlmsg, WifiBss& out);

// WLAN_INTERFACE_STATE of an interface from its nl80211 facts and its link's status.
std::uint32_t WlanStateOf(const WifiInterface& wifi, bool adminUp, std::uint32_t operStatus);
// The available-network list of one interface: one entry per SSID, the connected one
// flagged; the interface's own SSID is added when the scan results have lost it.
std::vector<net::WirelessNetwork> NetworksFromScan(const std::vector<WifiBss>& bss,
                                                   const WifiInterface& wifi);

}  // namespace linuxsys
}  // namespace platform
