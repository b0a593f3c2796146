/*
 * Queries the kernel's nl80211 family over generic netlink and turns the replies into wireless
 * interface states and network lists. Each query connects if needed, sends one dump request and
 * passes every valid reply message to a parser, which fills a record or rejects the message. The
 * client keeps its socket and resolved family id between queries; a failed send or receive drops
 * both, so the next query starts afresh. The parsers and mappings work only on their arguments,
 * with no socket or shared state.
 */
#include "platform/linux/LinuxNetworkWifi.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <algorithm>
#include <cstring>

#include "platform/Win32.h"

namespace platform {
namespace linuxsys {

namespace {

constexpr std::uint8_t kSsidElement = 0;
constexpr std::uint16_t kCapabilityPrivacy = 0x0010;

// Accepts a null attribute, so callers can pass a parse-table slot unchecked; on false, out is
// untouched.
bool U32(const nlattr* a, std::uint32_t& out) {
    if (!a || nla_len(a) < 4) return false;
    std::memcpy(&out, nla_data(a), 4);
    return true;
}

// Unlike U32, needs a non-null attribute. Embedded zero bytes are copied too, since an SSID is raw
// bytes rather than a C string.
std::string Bytes(const nlattr* a, std::size_t limit) {
    const auto length = static_cast<std::size_t>(std::max(0, nla_len(a)));
    return std::string(static_cast<const char*>(nla_data(a)), std::min(length, limit));
}

}  // namespace

// Walks id, length, payload records. For 01 02 AA BB 00 03 61 62 63, element 1 spans four bytes,
// so i becomes 4; there id 0 with length 3 ends exactly at 9 and gives "abc". A zero-length SSID
// returns true with an empty string; ssid is written only on success.
bool SsidFromInformationElements(const std::uint8_t* data, std::size_t length, std::string& ssid) {
    std::size_t i = 0;
    while (i + 2 <= length) {
        const std::uint8_t id = data[i];
        const std::size_t elementLength = data[i + 1];
        if (i + 2 + elementLength > length) return false;  // element runs past the end
        if (id == kSsidElement) {
            if (elementLength > DOT11_SSID_MAX_LENGTH) return false;
            ssid.assign(reinterpret_cast<const char*>(data + i + 2), elementLength);
            return true;
        }
        i += 2 + elementLength;
    }
    return false;
}

bool ParseWifiInterfaceMessage(const void* message, WifiInterface& out) {
    auto* header = static_cast<nlmsghdr*>(const_cast<void*>(message));
    nlattr* tb[NL80211_ATTR_MAX + 1] = {};
    if (genlmsg_parse(header, 0, tb, NL80211_ATTR_MAX, nullptr) < 0) return false;
    WifiInterface parsed;
    // Index 0 is never a real interface, and Dump uses it to mean "no interface filter".
    if (!U32(tb[NL80211_ATTR_IFINDEX], parsed.ifindex) || parsed.ifindex == 0) return false;
    if (tb[NL80211_ATTR_IFNAME]) {
        const std::string name = Bytes(tb[NL80211_ATTR_IFNAME], 64);
        // The attribute may carry its terminating zero; without one, find gives npos and the whole
        // string is kept.
        parsed.name = name.substr(0, name.find('\0'));
    }
    // An overlong SSID is treated as absent rather than truncated, which would name a different
    // network.
    if (tb[NL80211_ATTR_SSID] && nla_len(tb[NL80211_ATTR_SSID]) <= DOT11_SSID_MAX_LENGTH) {
        parsed.hasSsid = true;
        parsed.ssid = Bytes(tb[NL80211_ATTR_SSID], DOT11_SSID_MAX_LENGTH);
    }
    out = std::move(parsed);
    return true;
}

bool ParseWifiBssMessage(const void* message, WifiBss& out) {
    auto* header = static_cast<nlmsghdr*>(const_cast<void*>(message));
    nlattr* tb[NL80211_ATTR_MAX + 1] = {};
    if (genlmsg_parse(header, 0, tb, NL80211_ATTR_MAX, nullptr) < 0) return false;
    if (!tb[NL80211_ATTR_BSS]) return false;
    nlattr* bss[NL80211_BSS_MAX + 1] = {};
    if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0) return false;
    WifiBss parsed;
    const nlattr* ies = bss[NL80211_BSS_INFORMATION_ELEMENTS]
                            ? bss[NL80211_BSS_INFORMATION_ELEMENTS]
                            : bss[NL80211_BSS_BEACON_IES];
    // The result is ignored on purpose of keeping the entry: a BSS without a usable SSID is still
    // reported, with an empty one.
    if (ies)
        SsidFromInformationElements(static_cast<const std::uint8_t*>(nla_data(ies)),
                                    static_cast<std::size_t>(std::max(0, nla_len(ies))),
                                    parsed.ssid);
    std::uint32_t status = 0;
    // Without a status attribute the BSS is not in use by this interface, and associated stays
    // false.
    if (U32(bss[NL80211_BSS_STATUS], status))
        parsed.associated =
            status == NL80211_BSS_STATUS_ASSOCIATED || status == NL80211_BSS_STATUS_IBSS_JOINED;
    if (bss[NL80211_BSS_CAPABILITY] && nla_len(bss[NL80211_BSS_CAPABILITY]) >= 2) {
        std::uint16_t capability = 0;
        std::memcpy(&capability, nla_data(bss[NL80211_BSS_CAPABILITY]), 2);
        parsed.privacy = (capability & kCapabilityPrivacy) != 0;
    }
    out = std::move(parsed);
    return true;
}

// The order of the tests matters: an interface that is administratively down is not ready even if
// an SSID is still reported for it.
std::uint32_t WlanStateOf(const WifiInterface& wifi, bool adminUp, std::uint32_t operStatus) {
    if (!adminUp) return wlan_interface_state_not_ready;
    if (!wifi.hasSsid) return wlan_interface_state_disconnected;
    // Associated but the link not yet up: the key handshake or 802.1X is still running.
    return operStatus == IF_OPER_STATUS_OPERATIONAL ? wlan_interface_state_connected
                                                    : wlan_interface_state_authenticating;
}

// Merges access points by SSID in order of first appearance. Scan entries "home", "cafe" and an
// associated "home" give two networks, with "home" flagged connected; one associated or
// privacy-enabled BSS is enough to mark the whole entry.
std::vector<net::WirelessNetwork> NetworksFromScan(const std::vector<WifiBss>& bss,
                                                   const WifiInterface& wifi) {
    std::vector<net::WirelessNetwork> networks;
    for (const WifiBss& b : bss) {
        auto it = std::find_if(networks.begin(), networks.end(),
                               [&](const net::WirelessNetwork& n) { return n.ssid == b.ssid; });
        if (it == networks.end()) {
            net::WirelessNetwork n;
            n.ssid = b.ssid;
            networks.push_back(n);
            // push_back may reallocate, so the iterator is taken again.
            it = networks.end() - 1;
        }
        if (b.associated) it->flags |= WLAN_AVAILABLE_NETWORK_CONNECTED;
        if (b.privacy) it->securityEnabled = true;
    }
    if (wifi.hasSsid) {
        auto it = std::find_if(networks.begin(), networks.end(),
                               [&](const net::WirelessNetwork& n) { return n.ssid == wifi.ssid; });
        if (it == networks.end()) {
            net::WirelessNetwork n;
            n.ssid = wifi.ssid;
            networks.push_back(n);
            it = networks.end() - 1;
        }
        it->flags |= WLAN_AVAILABLE_NETWORK_CONNECTED;
    }
    return networks;
}

Nl80211Client::~Nl80211Client() {
    Disconnect();
}

// May be called repeatedly. The family id is reset with the socket so that Connect resolves it
// again.
void Nl80211Client::Disconnect() {
    if (socket_) nl_socket_free(socket_);
    socket_ = nullptr;
    family_ = -1;
}

Nl80211Client::Link Nl80211Client::Connect() {
    if (socket_ && family_ >= 0) return Link::Ready;
    if (!socket_) {
        socket_ = nl_socket_alloc();
        if (!socket_) return Link::Failed;
        if (genl_connect(socket_) < 0) {
            Disconnect();
            return Link::Failed;
        }
        // libnl would otherwise request an acknowledgement with each message; a dump already ends
        // with its own done message.
        nl_socket_disable_auto_ack(socket_);
    }
    // Resolved on each call until it exists: loading a wireless driver brings nl80211.
    family_ = genl_ctrl_resolve(socket_, NL80211_GENL_NAME);
    // Any resolve failure counts as nl80211 being absent. The socket is kept, so the next call
    // repeats only the lookup.
    missing_ = family_ < 0;
    if (missing_) {
        family_ = -1;
        return Link::NoNl80211;
    }
    return Link::Ready;
}

// Requires Connect to have returned Ready. onMessage runs inside this call, so it may capture the
// caller's locals by reference. On false, some messages may already have been delivered.
template <class OnMessage>
bool Nl80211Client::Dump(std::uint8_t command, std::uint32_t ifindex, OnMessage onMessage) {
    nl_msg* message = nlmsg_alloc();
    if (!message) return false;
    if (!genlmsg_put(message, NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP, command, 0) ||
        (ifindex != 0 && nla_put_u32(message, NL80211_ATTR_IFINDEX, ifindex) < 0)) {
        nlmsg_free(message);
        return false;
    }
    const int sent = nl_send_auto(socket_, message);
    // Sending does not take ownership, so the message is freed whether or not it succeeded.
    nlmsg_free(message);
    if (sent < 0) {
        Disconnect();
        return false;
    }
    nl_cb* callbacks = nl_cb_alloc(NL_CB_DEFAULT);
    if (!callbacks) {
        Disconnect();  // the reply would stay queued on the socket
        return false;
    }
    // libnl takes a plain function pointer, so the lambda captures nothing and reaches onMessage
    // through the void pointer.
    auto trampoline = [](nl_msg* msg, void* arg) -> int {
        (*static_cast<OnMessage*>(arg))(nlmsg_hdr(msg));
        return NL_OK;
    };
    nl_cb_set(callbacks, NL_CB_VALID, NL_CB_CUSTOM, trampoline, &onMessage);
    const int received = nl_recvmsgs(socket_, callbacks);
    nl_cb_put(callbacks);
    if (received < 0) {
        // The rest of a broken dump may still be queued; start over with a fresh socket.
        Disconnect();
        return false;
    }
    return true;
}

// A host without nl80211 yields true and an empty list; false means the query itself failed.
bool Nl80211Client::Interfaces(std::vector<WifiInterface>& out) {
    out.clear();
    switch (Connect()) {
        case Link::NoNl80211:
            return true;
        case Link::Failed:
            return false;
        case Link::Ready:
            break;
    }
    return Dump(NL80211_CMD_GET_INTERFACE, 0, [&](const nlmsghdr* header) {
        WifiInterface wifi;
        if (ParseWifiInterfaceMessage(header, wifi)) out.push_back(std::move(wifi));
    });
}

// Here an absent nl80211 is a failure, unlike in Interfaces.
bool Nl80211Client::Scan(std::uint32_t ifindex, std::vector<WifiBss>& out) {
    out.clear();
    if (Connect() != Link::Ready) return false;
    return Dump(NL80211_CMD_GET_SCAN, ifindex, [&](const nlmsghdr* header) {
        WifiBss bss;
        if (ParseWifiBssMessage(header, bss)) out.push_back(std::move(bss));
    });
}

}  // namespace linuxsys
}  // namespace platform
