// The pure parts of discovery: where and under which name the host announces itself, and how
// the client shows what it found. The announcing and finding themselves run against a real
// avahi-daemon in tests/e2e/DiscoveryTest.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "QXMediaPlayServiceVersion.h"
#include "client/ClientCommands.h"
#include "host/Announcer.h"
#include "platform/scenario/Json.h"

namespace {

TEST(AnnouncerTest, ScopeFollowsTheListenAddress) {
    struct Case {
        std::string address;
        bool announced;
        int protocol;     // when announced
        std::string why;  // part of the reason when not
    };
    const Case cases[] = {
        {"0.0.0.0", true, 0, ""},  // IPv4 only, on every interface
        {"::", true, -1, ""},      // dual-stack wildcard: both families
        {"127.0.0.1", false, 0, "loopback"},
        {"127.20.0.9", false, 0, "loopback"},
        {"::1", false, 0, "loopback"},
        {"192.0.2.77", false, 0, "no interface holds 192.0.2.77"},  // TEST-NET-1
        {"localhost", false, 0, "not a numeric address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        int interfaceIndex = 7, protocol = 7;
        std::string why;
        ASSERT_EQ(qxhost::AnnouncementScope(c.address, interfaceIndex, protocol, why), c.announced)
            << why;
        if (c.announced) {
            EXPECT_EQ(protocol, c.protocol);
            EXPECT_EQ(interfaceIndex, -1);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

TEST(AnnouncerTest, SpecificAddressIsAnnouncedOnItsInterfaceOnly) {
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    std::string address, ifname;
    for (ifaddrs* i = list; i != nullptr && address.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        address = text;
        ifname = i->ifa_name;
    }
    ::freeifaddrs(list);
    if (address.empty()) GTEST_SKIP() << "no IPv4 address besides loopback on this machine";
    int interfaceIndex = -1, protocol = -1;
    std::string why;
    ASSERT_TRUE(qxhost::AnnouncementScope(address, interfaceIndex, protocol, why)) << why;
    EXPECT_EQ(protocol, 0);
    EXPECT_EQ(interfaceIndex, static_cast<int>(::if_nametoindex(ifname.c_str()))) << ifname;
}

TEST(AnnouncerTest, InstanceNameIsValidForDnsSd) {
    const std::string e = "\xc3\xa9";  // é, two bytes
    struct Case {
        std::string label, requested, hostName, expected;
    };
    const Case cases[] = {
        {"--name wins", "Lobby display", "display-07", "Lobby display"},
        {"host name by default", "", "display-07", "display-07"},
        {"nothing at all", "", "", "qxmp-host"},
        {"63 bytes kept", std::string(63, 'a'), "", std::string(63, 'a')},
        {"cut to 63 bytes", std::string(70, 'a'), "", std::string(63, 'a')},
        // 62 + 2 bytes: the character that would be split goes whole.
        {"cut at a character boundary", std::string(62, 'a') + e, "", std::string(62, 'a')},
        {"whole character fits", std::string(61, 'a') + e + "zz", "", std::string(61, 'a') + e},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qxhost::InstanceName(c.requested, c.hostName), c.expected);
    }
}

TEST(AnnouncerTest, TxtCarriesProtocolAndHostVersion) {
    EXPECT_EQ(qxhost::AnnouncementTxt(),
              (std::vector<std::string>{"protocol=1", "version=" QXMPS_VERSION}));
}

std::vector<qxclient::FoundHost> Found() {
    return {
        {"Lobby display", "10.77.0.1", 18851, {"protocol=1", "version=" QXMPS_VERSION}, "eth0"},
        {"Evil\x1b[2J\"name\\", "fe80::1%wlan0", 40000, {"note=a\nb", "bad=\xff"}, "wlan0"},
        {"Empty", "10.0.0.9", 1, {}, "eth0"},
    };
}

TEST(DiscoveryFormatTest, TableEscapesWhatTheNetworkSent) {
    EXPECT_EQ(qxclient::FormatHostTable(Found()),
              "NAME                ADDRESS        PORT   TXT\n"
              "Lobby display       10.77.0.1      18851  protocol=1 version=" QXMPS_VERSION
              "\n"
              "Evil\\x1b[2J\"name\\\\  fe80::1%wlan0  40000  note=a\\x0ab bad=\xff\n"
              "Empty               10.0.0.9       1\n");
    EXPECT_EQ(qxclient::FormatHostTable({}), "NAME  ADDRESS  PORT   TXT\n");
}

TEST(DiscoveryFormatTest, JsonIsOneValidObject) {
    const std::string json = qxclient::FormatHostJson(Found());
    EXPECT_EQ(json.find('\n'), std::string::npos);
    platform::scenario::JsonValue value;
    std::string error;
    ASSERT_TRUE(platform::scenario::ParseJson(json, value, error)) << error << "\n" << json;
    const platform::scenario::JsonValue* hosts = value.Find("hosts");
    ASSERT_TRUE(hosts != nullptr && hosts->IsArray());
    ASSERT_EQ(hosts->items.size(), 3u);
    auto text = [&](std::size_t i, const char* member) {
        const platform::scenario::JsonValue* v = hosts->items[i].Find(member);
        return v ? v->text : std::string("(absent)");
    };
    auto txt = [&](std::size_t i) {
        std::vector<std::string> out;
        if (const platform::scenario::JsonValue* v = hosts->items[i].Find("txt"))
            for (const auto& item : v->items) out.push_back(item.text);
        return out;
    };
    EXPECT_EQ(text(0, "name"), "Lobby display");
    EXPECT_EQ(text(0, "address"), "10.77.0.1");
    ASSERT_NE(hosts->items[0].Find("port"), nullptr);
    EXPECT_EQ(hosts->items[0].Find("port")->number, 18851);
    EXPECT_EQ(text(0, "interface"), "eth0");
    EXPECT_EQ(txt(0), (std::vector<std::string>{"protocol=1", "version=" QXMPS_VERSION}));
    EXPECT_EQ(text(1, "name"), "Evil\x1b[2J\"name\\");
    EXPECT_EQ(text(1, "address"), "fe80::1%wlan0");
    // The invalid byte reads as U+FFFD: the output stays valid JSON.
    EXPECT_EQ(txt(1), (std::vector<std::string>{"note=a\nb", "bad=\xef\xbf\xbd"}));
    EXPECT_TRUE(txt(2).empty());
    EXPECT_EQ(qxclient::FormatHostJson({}), "{\"hosts\":[]}");
}

}  // namespace
