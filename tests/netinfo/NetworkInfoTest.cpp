// The network record model: defaults, member-wise copies and moves, the MAC text.
#include <gtest/gtest.h>

#include <type_traits>

#include "netinfo/MacText.h"
#include "netinfo/NetworkInfo.h"

namespace {

NetworkInfo FullRecord() {
    NetworkInfo r;
    r.index = 42;
    r.connected = true;
    r.reserved = true;
    r.type = 1;
    r.mac = "00:1a:2b:3c:4d:5e";
    r.ip = "192.168.1.10";
    r.localIp = "192.168.1.20";
    r.adapterName = "{D9BB6036-9B81-5A33-B77B-D158DB8E1127}";
    r.name = "HomeNet";
    r.mask = 0x00FFFFFFu;
    r.gateways = {"192.168.1.1", "192.168.1.254"};
    r.dhcpServers = {"192.168.1.2"};
    return r;
}

void ExpectFull(const NetworkInfo& r) {
    EXPECT_EQ(r.index, 42u);
    EXPECT_TRUE(r.connected);
    EXPECT_TRUE(r.reserved);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.mac, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(r.ip, "192.168.1.10");
    EXPECT_EQ(r.localIp, "192.168.1.20");
    EXPECT_EQ(r.adapterName, "{D9BB6036-9B81-5A33-B77B-D158DB8E1127}");
    EXPECT_EQ(r.name, "HomeNet");
    EXPECT_EQ(r.mask, 0x00FFFFFFu);
    EXPECT_EQ(r.gateways, (std::vector<std::string>{"192.168.1.1", "192.168.1.254"}));
    EXPECT_EQ(r.dhcpServers, (std::vector<std::string>{"192.168.1.2"}));
}

TEST(NetworkInfoTest, DefaultRecordIsUnclassifiedAndEmpty) {
    const NetworkInfo r;
    EXPECT_EQ(r.index, 0u);
    EXPECT_FALSE(r.connected);
    EXPECT_FALSE(r.reserved);
    EXPECT_EQ(r.type, 3);
    EXPECT_TRUE(r.mac.empty());
    EXPECT_TRUE(r.ip.empty());
    EXPECT_TRUE(r.localIp.empty());
    EXPECT_TRUE(r.adapterName.empty());
    EXPECT_TRUE(r.name.empty());
    EXPECT_EQ(r.mask, 0u);
    EXPECT_TRUE(r.gateways.empty());
    EXPECT_TRUE(r.dhcpServers.empty());
    static_assert(!std::is_polymorphic<NetworkInfo>::value, "a plain value");
}

TEST(NetworkInfoTest, CopiesAndMovesKeepAllTwelveMembersAndShareNothing) {
    NetworkInfo original = FullRecord();
    NetworkInfo copied(original);
    ExpectFull(copied);
    NetworkInfo assigned;
    assigned = copied;
    ExpectFull(assigned);

    original.gateways.push_back("10.0.0.1");
    original.name = "changed";
    ExpectFull(copied);
    ExpectFull(assigned);

    NetworkInfo moved(std::move(copied));
    ExpectFull(moved);
    NetworkInfo moveAssigned;
    moveAssigned = std::move(moved);
    ExpectFull(moveAssigned);
}

TEST(NetworkInfoTest, ListStartsEmptyAndKeepsAppendOrder) {
    NetworkInfoList list;
    EXPECT_TRUE(list.wired.empty());
    EXPECT_TRUE(list.wireless.empty());
    for (const char* name : {"a", "b", "c"}) {
        NetworkInfo r;
        r.name = name;
        list.wired.push_back(r);
    }
    NetworkInfoList copy = list;
    std::string order;
    for (const auto& r : copy.wired) order += r.name;
    EXPECT_EQ(order, "abc");
}

TEST(NetworkInfoTest, FormatMacWritesLowerCaseHexJoinedByColons) {
    struct Case {
        std::vector<unsigned char> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x0F}, "0f"},
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00:1a:2b:3c:4d:5e"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ff:ff:ff:ff:ff:ff:ff:ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatMac(c.bytes.data(), static_cast<unsigned>(c.bytes.size())), c.text);
    }
    EXPECT_EQ(FormatMac(nullptr, 6), "");
    const unsigned char six[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(FormatMac(six, 6).size(), 17u);
}

}  // namespace
