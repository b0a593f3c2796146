// The pure parts of the Linux network seam on fixture data: status and type mappings,
// state-file parsers, 802.11 elements and nl80211 messages.
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Win32.h"
#include "platform/linux/LinuxNetwork.h"

using namespace platform::linuxsys;

namespace {

// Feeds the parsers and mapping functions with inputs built in memory and compares what they
// return or fill in. Mapping tests walk tables of cases; lease tests hand text and a list of
// current addresses to an Apply function, which fills a StateFacts that may already hold values.
// Wi-Fi tests start from raw element bytes, go on to whole netlink messages assembled by
// Nl80211Message, and end with WifiInterface and WifiBss values set by hand. Addresses are
// compared as the network-order integers that inet_addr gives, so expected values must go through
// Ip as well.
std::uint32_t Ip(const char* text) {
    return inet_addr(text);
}

TEST(NetLinuxMapTest, OperStatusMapping) {
    struct Case {
        const char* label;
        std::uint8_t operstate;
        unsigned flags;
        std::uint32_t status;
    };
    const unsigned up = IFF_UP;
    // IFF_LOWER_UP is what separates the two unknown-state rows below: with it the link counts as
    // operational, and with only IFF_UP and IFF_RUNNING it counts as disconnected.
    const unsigned running = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
    // A missing IFF_UP decides before the operstate is looked at, so IF_OPER_UP with flags 0 is
    // non-operational. A value outside the known states, such as 200, gives the same result even
    // with all the running flags set.
    const Case cases[] = {
        {"up", IF_OPER_UP, running, IF_OPER_STATUS_OPERATIONAL},
        {"admin down wins", IF_OPER_UP, 0, IF_OPER_STATUS_NON_OPERATIONAL},
        {"dormant", IF_OPER_DORMANT, up, IF_OPER_STATUS_CONNECTING},
        {"lower layer down", IF_OPER_LOWERLAYERDOWN, up, IF_OPER_STATUS_UNREACHABLE},
        {"no carrier", IF_OPER_DOWN, up, IF_OPER_STATUS_DISCONNECTED},
        {"unknown with carrier (tun)", IF_OPER_UNKNOWN, running, IF_OPER_STATUS_OPERATIONAL},
        // The kernel sets IFF_RUNNING on every up link whose state is unknown.
        {"unknown, no carrier", IF_OPER_UNKNOWN, IFF_UP | IFF_RUNNING, IF_OPER_STATUS_DISCONNECTED},
        {"not present", IF_OPER_NOTPRESENT, up, IF_OPER_STATUS_NON_OPERATIONAL},
        {"testing", IF_OPER_TESTING, up, IF_OPER_STATUS_NON_OPERATIONAL},
        {"out of range", 200, running, IF_OPER_STATUS_NON_OPERATIONAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(MapOperStatus(c.operstate, c.flags), c.status);
    }
}

TEST(NetLinuxMapTest, InterfaceTypeMapping) {
    struct Case {
        const char* label;
        unsigned arphrd;
        unsigned flags;
        bool wireless;
        std::uint32_t type;
    };
    // Some rows fix an order of precedence. ARPHRD_ETHER alone means Ethernet, but the wireless
    // argument turns it into IEEE80211 and IFF_LOOPBACK turns it into loopback. The radiotap type
    // is wireless even when that argument is false, and a hardware type with no mapping of its
    // own, such as CAN, ends as IF_TYPE_OTHER.
    const Case cases[] = {
        {"ethernet", ARPHRD_ETHER, 0, false, IF_TYPE_ETHERNET_CSMACD},
        {"ethernet with a wireless phy", ARPHRD_ETHER, 0, true, IF_TYPE_IEEE80211},
        {"monitor interface", ARPHRD_IEEE80211_RADIOTAP, 0, false, IF_TYPE_IEEE80211},
        {"loopback", ARPHRD_LOOPBACK, IFF_LOOPBACK, false, IF_TYPE_SOFTWARE_LOOPBACK},
        {"loopback flag alone", ARPHRD_ETHER, IFF_LOOPBACK, false, IF_TYPE_SOFTWARE_LOOPBACK},
        {"tun", ARPHRD_NONE, 0, false, IF_TYPE_PROP_VIRTUAL},
        {"ppp", ARPHRD_PPP, 0, false, IF_TYPE_PPP},
        {"ipip", ARPHRD_TUNNEL, 0, false, IF_TYPE_TUNNEL},
        {"sit", ARPHRD_SIT, 0, false, IF_TYPE_TUNNEL},
        {"gre", ARPHRD_IPGRE, 0, false, IF_TYPE_TUNNEL},
        {"can", ARPHRD_CAN, 0, false, IF_TYPE_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(MapInterfaceType(c.arphrd, c.flags, c.wireless), c.type);
    }
}

TEST(NetLinuxFactsTest, KeyValueLeaseCountsOnlyForACurrentAddress) {
    const std::string lease =
        "# This is private data. Do not parse.\n"
        "ADDRESS=192.168.1.10\n"
        "NETMASK=255.255.255.0\n"
        "ROUTER=192.168.1.1\n"
        "SERVER_ADDRESS=192.168.1.2\n"
        "DOMAINNAME=corp.example\n";
    StateFacts facts;
    // The lease's ADDRESS is only the second entry of the list, so the whole list has to be
    // searched and not just its first address.
    ApplyKeyValueLease(lease, {Ip("10.0.0.1"), Ip("192.168.1.10")}, facts);
    EXPECT_EQ(facts.dnsSuffix, "corp.example");
    // Keys must match as a whole: ADDRESS is also the tail of SERVER_ADDRESS, and mixing the two
    // up would either lose the server or test the wrong address against the list.
    EXPECT_EQ(facts.dhcpServers, (std::vector<std::uint32_t>{Ip("192.168.1.2")}));

    StateFacts stale;
    ApplyKeyValueLease(lease, {Ip("10.0.0.1")}, stale);
    EXPECT_EQ(stale.dnsSuffix, "");
    EXPECT_TRUE(stale.dhcpServers.empty());

    StateFacts known;
    known.dnsSuffix = "first.example";
    // The key now occurs twice. The later value replaces the earlier one before it is parsed, so
    // there is no falling back to the valid 192.168.1.2.
    ApplyKeyValueLease(lease + "SERVER_ADDRESS=garbage\n", {Ip("192.168.1.10")}, known);
    EXPECT_EQ(known.dnsSuffix, "first.example");  // an earlier source keeps its suffix
    EXPECT_TRUE(known.dhcpServers.empty());       // the last SERVER_ADDRESS does not parse
}

TEST(NetLinuxFactsTest, LinkDomainsGiveTheFirstSearchDomain) {
    struct Case {
        const char* text;
        const char* suffix;
    };
    // A leading ~ marks a domain used only for routing queries, so "~." and "~routing.example" are
    // passed over and "search.example" is the suffix. ROUTE_DOMAINS must not be taken for DOMAINS,
    // and an empty list leaves the suffix empty.
    const Case cases[] = {
        {"ADMIN_STATE=configured\nDOMAINS=corp.example lab.example\n", "corp.example"},
        {"DOMAINS=~. ~routing.example search.example\n", "search.example"},
        {"DOMAINS=\n", ""},
        {"ROUTE_DOMAINS=route.example\nNTP=\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StateFacts facts;
        ApplyLinkDomains(c.text, facts);
        EXPECT_EQ(facts.dnsSuffix, c.suffix);
    }
}

TEST(NetLinuxFactsTest, DhclientLeasesUseTheNewestMatchingBlock) {
    const std::string leases =
        "default-duid \"\\000\\001\";\n"
        "lease {\n"
        "  interface \"eth0\";\n"
        "  fixed-address 10.0.0.5;\n"
        "  option subnet-mask 255.255.255.0;\n"
        "  option dhcp-lease-time 600;\n"
        "  option dhcp-server-identifier 10.0.0.1;\n"
        "  option domain-name \"old.example\";\n"
        "  renew 4 2024/01/18 10:00:00;\n"
        "}\n"
        "lease {\n"
        "  interface \"eth0\";\n"
        "  fixed-address 10.0.0.5;\n"
        "  option dhcp-server-identifier 10.0.0.2;\n"
        "  option domain-name \"new.example other.example\";\n"
        "}\n"
        "lease {\n"
        "  interface \"eth1\";\n"
        "  fixed-address 10.0.1.5;\n"
        "  option dhcp-server-identifier 10.0.1.1;\n"
        "}\n"
        "lease {\n"
        "  interface \"eth0\";\n"
        "  fixed-address 10.9.9.9;\n"  // an address the interface no longer has
        "  option dhcp-server-identifier 10.9.9.1;\n"
        "}\n";
    StateFacts facts;
    ApplyDhclientLeases(leases, "eth0", {Ip("10.0.0.5")}, facts);
    // The option holds two names, "new.example other.example", and just the first becomes the
    // suffix.
    EXPECT_EQ(facts.dnsSuffix, "new.example");
    EXPECT_EQ(facts.dhcpServers, (std::vector<std::uint32_t>{Ip("10.0.0.2")}));

    StateFacts other;
    ApplyDhclientLeases(leases, "eth1", {Ip("10.0.1.5")}, other);
    // The eth1 block has no domain-name. The suffix stays empty, without borrowing one from an
    // eth0 block, while the server is still taken.
    EXPECT_EQ(other.dnsSuffix, "");
    EXPECT_EQ(other.dhcpServers, (std::vector<std::uint32_t>{Ip("10.0.1.1")}));

    // A block cut off before its closing brace, a bare keyword, stray punctuation and empty text
    // must all come back from the parser with no server recorded.
    for (const std::string& broken :
         {std::string("lease { interface \"eth0\"; fixed-address 10.0.0.5;"), std::string("lease"),
          std::string("}{;;"), std::string()}) {
        StateFacts none;
        ApplyDhclientLeases(broken, "eth0", {Ip("10.0.0.5")}, none);
        EXPECT_TRUE(none.dhcpServers.empty()) << broken;
    }
}

TEST(NetLinuxWifiTest, SsidElementIsFoundOrTheElementsAreRejected) {
    struct Case {
        const char* label;
        std::vector<std::uint8_t> ies;
        bool found;
        std::string ssid;
    };
    // An element is an id byte, a length byte and that many value bytes; id 0 is the SSID. In the
    // second row the parser skips 2 + 2 bytes and finds the SSID at offset 4. In the row that runs
    // past the end, the length says 9 but two bytes remain. An empty SSID still counts as found,
    // unlike a missing one.
    const Case cases[] = {
        {"first element", {0, 4, 'H', 'o', 'm', 'e', 1, 1, 0x82}, true, "Home"},
        {"after another element", {1, 2, 0x82, 0x84, 0, 3, 'L', 'a', 'b'}, true, "Lab"},
        {"hidden (empty)", {0, 0}, true, ""},
        {"none", {1, 2, 0x82, 0x84}, false, ""},
        {"runs past the end", {0, 9, 'H', 'o'}, false, ""},
        {"longer than 32",
         [] {
             // The vector ends up with 35 bytes, 2 of header and 33 of value, so the element is
             // complete and its length over 32 is the only ground for rejecting it.
             std::vector<std::uint8_t> v = {0, 33};
             v.resize(35, 'x');
             return v;
         }(),
         false, ""},
        {"empty input", {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The preset text makes the hidden-network row meaningful: an SSID of length 0 has to
        // overwrite it with an empty string.
        std::string ssid = "unchanged";
        EXPECT_EQ(SsidFromInformationElements(c.ies.data(), c.ies.size(), ssid), c.found);
        if (c.found) {
            EXPECT_EQ(ssid, c.ssid);
        }
    }
}

// Lays out a generic-netlink message byte by byte, as nl80211 sends it: netlink header,
// generic header, then attributes (each 4-byte aligned; nests hold attributes).
class Nl80211Message {
public:
    // The buffer starts as 20 zero bytes, 16 for the netlink header and 4 for the generic one,
    // whose first byte is the command. A builder made with command 0 serves as a mere container of
    // attributes for Nest.
    explicit Nl80211Message(std::uint8_t command) : bytes_(NLMSG_HDRLEN + GENL_HDRLEN, 0) {
        bytes_[NLMSG_HDRLEN] = command;
        bytes_[NLMSG_HDRLEN + 1] = 1;  // version
        Finish();
    }
    Nl80211Message& Put(std::uint16_t type, const void* data, std::size_t length) {
        nlattr a{};
        // The length covers header and value but not the padding: the 7 bytes of "HomeNet" give
        // nla_len 11, while the attribute takes up 12 bytes of the buffer.
        a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + length);
        a.nla_type = type;
        Append(&a, sizeof a);
        Append(data, length);
        // Attributes start at offset 20, a multiple of 4, so rounding up the size of the whole
        // buffer also aligns the next attribute.
        bytes_.resize(NLA_ALIGN(bytes_.size()), 0);
        // Rewriting the header after each attribute keeps nlmsg_len right, so the message can be
        // parsed at any point of a chain.
        Finish();
        return *this;
    }
    Nl80211Message& U32(std::uint16_t type, std::uint32_t v) { return Put(type, &v, 4); }
    Nl80211Message& U16(std::uint16_t type, std::uint16_t v) { return Put(type, &v, 2); }
    Nl80211Message& Text(std::uint16_t type, const std::string& s) {
        // Strings travel with their terminating zero, hence the extra byte. SSIDs have no
        // terminator and go through Put instead.
        return Put(type, s.c_str(), s.size() + 1);
    }
    // Copies the attributes of the inner message without its 20 header bytes. The nested flag is
    // part of the stored type, so a reader has to mask it off before comparing the type with
    // NL80211_ATTR_BSS.
    Nl80211Message& Nest(std::uint16_t type, const Nl80211Message& inner) {
        const std::size_t offset = NLMSG_HDRLEN + GENL_HDRLEN;
        return Put(type | NLA_F_NESTED, inner.bytes_.data() + offset, inner.bytes_.size() - offset);
    }
    // The pointer leads into the message's own buffer: a further Put may move that buffer, and the
    // end of the message frees it.
    const void* header() const { return bytes_.data(); }

private:
    // The data must not point into bytes_ itself, because the insert may reallocate the buffer
    // while it is being read.
    void Append(const void* data, std::size_t length) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + length);
    }
    void Finish() {
        nlmsghdr h{};
        h.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        h.nlmsg_type = 28;  // a resolved family id
        std::memcpy(bytes_.data(), &h, sizeof h);
    }
    std::vector<std::uint8_t> bytes_;
};

TEST(NetLinuxWifiTest, InterfaceMessageGivesIndexNameAndSsid) {
    // The chain returns a reference to a temporary; plain auto copies the message, so m stays
    // valid after this statement.
    const auto m = Nl80211Message(NL80211_CMD_NEW_INTERFACE)
                       .U32(NL80211_ATTR_IFINDEX, 3)
                       .Text(NL80211_ATTR_IFNAME, "wlan0")
                       .U32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION)
                       .Put(NL80211_ATTR_SSID, "HomeNet", 7);
    WifiInterface wifi;
    ASSERT_TRUE(ParseWifiInterfaceMessage(m.header(), wifi));
    EXPECT_EQ(wifi.ifindex, 3u);
    EXPECT_EQ(wifi.name, "wlan0");
    EXPECT_TRUE(wifi.hasSsid);
    EXPECT_EQ(wifi.ssid, "HomeNet");

    WifiInterface disconnected;
    // Here the message is a temporary, which lives until the end of the full expression and so
    // outlasts the parse call that reads it.
    ASSERT_TRUE(ParseWifiInterfaceMessage(
        Nl80211Message(NL80211_CMD_NEW_INTERFACE).U32(NL80211_ATTR_IFINDEX, 4).header(),
        disconnected));
    EXPECT_FALSE(disconnected.hasSsid);

    // A P2P device has no netdev, so no index; an index attribute too short is rejected.
    EXPECT_FALSE(ParseWifiInterfaceMessage(Nl80211Message(NL80211_CMD_NEW_INTERFACE)
                                               .U32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_P2P_DEVICE)
                                               .header(),
                                           disconnected));
    EXPECT_FALSE(ParseWifiInterfaceMessage(
        Nl80211Message(NL80211_CMD_NEW_INTERFACE).U16(NL80211_ATTR_IFINDEX, 3).header(),
        disconnected));
    // An SSID attribute longer than 32 bytes is not an SSID.
    WifiInterface longSsid;
    // The oversized SSID does not spoil the message: parsing succeeds, and only hasSsid stays
    // false.
    ASSERT_TRUE(
        ParseWifiInterfaceMessage(Nl80211Message(NL80211_CMD_NEW_INTERFACE)
                                      .U32(NL80211_ATTR_IFINDEX, 5)
                                      .Put(NL80211_ATTR_SSID, std::string(33, 'x').data(), 33)
                                      .header(),
                                  longSsid));
    EXPECT_FALSE(longSsid.hasSsid);
}

TEST(NetLinuxWifiTest, BssMessageGivesSsidStatusAndPrivacy) {
    const std::uint8_t ies[] = {0, 4, 'H', 'o', 'm', 'e', 1, 1, 0x82};
    // The BSS facts sit one level down, inside the nest. The signal is negative and is cast to
    // carry its bit pattern in a 32-bit attribute; capability 0x0011 contains 0x0010, the 802.11
    // privacy bit.
    const auto m = Nl80211Message(NL80211_CMD_NEW_SCAN_RESULTS)
                       .U32(NL80211_ATTR_IFINDEX, 3)
                       .Nest(NL80211_ATTR_BSS,
                             Nl80211Message(0)
                                 .Put(NL80211_BSS_INFORMATION_ELEMENTS, ies, sizeof ies)
                                 .U32(NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED)
                                 .U32(NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(-6000))
                                 .U16(NL80211_BSS_CAPABILITY, 0x0011));
    WifiBss parsed;
    ASSERT_TRUE(ParseWifiBssMessage(m.header(), parsed));
    EXPECT_EQ(parsed.ssid, "Home");
    EXPECT_TRUE(parsed.associated);
    EXPECT_TRUE(parsed.privacy);

    const std::uint8_t beacon[] = {0, 3, 'L', 'a', 'b'};
    const auto beaconOnly =
        Nl80211Message(NL80211_CMD_NEW_SCAN_RESULTS)
            .Nest(NL80211_ATTR_BSS, Nl80211Message(0)
                                        .Put(NL80211_BSS_BEACON_IES, beacon, sizeof beacon)
                                        .U32(NL80211_BSS_STATUS, NL80211_BSS_STATUS_AUTHENTICATED));
    // The result object is reused on purpose: the first parse left associated and privacy true,
    // and this one must clear them. With no information elements present the SSID comes from the
    // beacon elements, and a merely authenticated BSS is not associated.
    ASSERT_TRUE(ParseWifiBssMessage(beaconOnly.header(), parsed));
    EXPECT_EQ(parsed.ssid, "Lab");
    EXPECT_FALSE(parsed.associated);
    EXPECT_FALSE(parsed.privacy);

    // Without the BSS nest there is nothing to report, even though the interface index is present.
    EXPECT_FALSE(ParseWifiBssMessage(
        Nl80211Message(NL80211_CMD_NEW_SCAN_RESULTS).U32(NL80211_ATTR_IFINDEX, 3).header(),
        parsed));
}

TEST(NetLinuxWifiTest, InterfaceStateFromSsidAndLink) {
    WifiInterface associated;
    associated.hasSsid = true;
    associated.ssid = "HomeNet";
    const WifiInterface idle;
    EXPECT_EQ(WlanStateOf(associated, true, IF_OPER_STATUS_OPERATIONAL),
              wlan_interface_state_connected);
    EXPECT_EQ(WlanStateOf(associated, true, IF_OPER_STATUS_CONNECTING),
              wlan_interface_state_authenticating);
    EXPECT_EQ(WlanStateOf(idle, true, IF_OPER_STATUS_DISCONNECTED),
              wlan_interface_state_disconnected);
    // A false second argument outranks the SSID: the same interface that was connected above is
    // now not ready.
    EXPECT_EQ(WlanStateOf(associated, false, IF_OPER_STATUS_NON_OPERATIONAL),
              wlan_interface_state_not_ready);
}

TEST(NetLinuxWifiTest, ScanResultsGroupBySsidAndFlagTheConnectedOne) {
    auto bss = [](const char* ssid, bool associated, bool privacy) {
        WifiBss b;
        b.ssid = ssid;
        b.associated = associated;
        b.privacy = privacy;
        return b;
    };
    WifiInterface wifi;
    wifi.hasSsid = true;
    wifi.ssid = "HomeNet";
    const std::vector<WifiBss> scan = {bss("Cafe", false, false), bss("HomeNet", true, true),
                                       bss("Cafe", false, false), bss("Weak", false, true)};
    // Four BSS entries become three networks, in order of first appearance: the second "Cafe"
    // merges into the first, and "Weak" comes last.
    const auto networks = NetworksFromScan(scan, wifi);
    ASSERT_EQ(networks.size(), 3u);
    EXPECT_EQ(networks[0].ssid, "Cafe");
    EXPECT_EQ(networks[0].flags, 0u);
    EXPECT_EQ(networks[1].ssid, "HomeNet");
    EXPECT_EQ(networks[1].flags, WLAN_AVAILABLE_NETWORK_CONNECTED);
    EXPECT_TRUE(networks[1].securityEnabled);

    // The connected network is listed even when the scan results have aged out.
    const auto alone = NetworksFromScan({}, wifi);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].ssid, "HomeNet");
    EXPECT_EQ(alone[0].flags, WLAN_AVAILABLE_NETWORK_CONNECTED);
    // With no scan entries and no SSID on the interface, no connected network is made up.
    EXPECT_TRUE(NetworksFromScan({}, WifiInterface{}).empty());
}

}  // namespace
