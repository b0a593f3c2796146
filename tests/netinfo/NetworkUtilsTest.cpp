// NetworkUtils over the simulated network: the four passes, their joins on the adapter
// name, the buffer protocol, the wireless handle, and GetNetworkInfo's scans.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/SimNetworkWorld.h"
#include "netinfo/NetworkUtils.h"
#include "netinfo/NetworkUtilsTesting.h"
#include "platform/System.h"
#include "platform/TextUtil.h"

using platform::net::NetCall;
using platform::sim::SimNetwork;
using simnet::SimAdapter;
using simnet::SimWlan;

namespace {

class NetworkUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        SimNetwork::Reset();
        netinfo_testing::ResetWirelessHandle();
    }
    void TearDown() override {
        SimNetwork::Reset();
        // Every list the enumeration took from the wireless service went back to it.
        EXPECT_EQ(platform::net::OutstandingWlanMemory(), 0u);
    }

    static NetworkInfoList Enumerate() {
        NetworkInfoList list;
        NetworkUtils::GetNetworks(list, nullptr, nullptr);
        return list;
    }
};

std::uint32_t MaskOf(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    std::uint32_t mask;
    std::memcpy(&mask, bytes, 4);
    return mask;
}

TEST_F(NetworkUtilsTest, WiredRecordCarriesEveryFieldOfItsAdapter) {
    SimNetwork::SetAdapters({SimAdapter(7)
                                 .Mac("00:1a:2b:3c:4d:5e")
                                 .Ip("192.168.1.10/24")
                                 .Ip("192.168.1.11/24")
                                 .Gateway("0.0.0.0")
                                 .Gateway("192.168.1.1")
                                 .Gateway("127.0.0.1")
                                 .Gateway("192.168.1.254")
                                 .Dhcp("127.0.0.1")
                                 .Dhcp("192.168.1.2")
                                 .Suffix("corp.example")
                                 .Friendly("Ethernet")});
    const NetworkInfoList list = Enumerate();
    ASSERT_EQ(list.wired.size(), 1u);
    EXPECT_TRUE(list.wireless.empty());
    const NetworkInfo& r = list.wired.front();
    EXPECT_EQ(r.index, 7u);
    EXPECT_TRUE(r.connected);
    EXPECT_FALSE(r.reserved);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.mac, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(r.ip, "192.168.1.10");
    EXPECT_EQ(r.localIp, "192.168.1.10");
    EXPECT_EQ(r.adapterName, simnet::AdapterNameForIndex(7));
    EXPECT_EQ(r.name, "corp.example");
    EXPECT_EQ(r.mask, MaskOf(0xFF, 0xFF, 0xFF, 0x00));
    EXPECT_EQ(r.gateways, (std::vector<std::string>{"192.168.1.1", "192.168.1.254"}));
    EXPECT_EQ(r.dhcpServers, (std::vector<std::string>{"192.168.1.2"}));
}

TEST_F(NetworkUtilsTest, OnlyAValidFirstAddressMakesARecord) {
    struct Case {
        const char* label;
        std::vector<std::string> addresses;
        bool listed;
    };
    const Case cases[] = {
        {"no address (reads 0.0.0.0)", {}, false},
        {"any-address", {"0.0.0.0/0"}, false},
        {"loopback address", {"127.0.0.1/8"}, false},
        {"valid address", {"10.1.2.3/8"}, true},
        {"valid address after a loopback first one", {"127.0.0.1/8", "10.1.2.3/8"}, false},
        {"loopback after a valid first one", {"10.1.2.3/8", "127.0.0.1/8"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimAdapter adapter(3);
        for (const auto& a : c.addresses) adapter.Ip(a);
        SimNetwork::SetAdapters({adapter});
        const NetworkInfoList list = Enumerate();
        EXPECT_EQ(list.wired.size(), c.listed ? 1u : 0u);
        for (const NetworkInfo& r : list.wired) EXPECT_FALSE(r.ip.empty());
    }
}

TEST_F(NetworkUtilsTest, AdapterTypeChoosesListAndTypeCode) {
    struct Case {
        std::uint32_t adapterType;
        bool wireless;
    };
    const Case cases[] = {{IF_TYPE_ETHERNET_CSMACD, false}, {IF_TYPE_PPP, false},
                          {IF_TYPE_PROP_VIRTUAL, false},    {IF_TYPE_TUNNEL, false},
                          {IF_TYPE_OTHER, false},           {IF_TYPE_IEEE80211, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapterType);
        SimNetwork::SetAdapters({SimAdapter(5).Type(c.adapterType).Ip("10.0.0.5/24")});
        const NetworkInfoList list = Enumerate();
        const auto& hit = c.wireless ? list.wireless : list.wired;
        const auto& miss = c.wireless ? list.wired : list.wireless;
        ASSERT_EQ(hit.size(), 1u);
        EXPECT_TRUE(miss.empty());
        EXPECT_EQ(hit.front().type, c.wireless ? 1 : 0);
    }
}

TEST_F(NetworkUtilsTest, LoopbackAdapterIsLeftOutEvenWithAnOrdinaryAddress) {
    SimNetwork::SetAdapters(
        {SimAdapter(1).Loopback().Ip("10.9.9.9/8"), SimAdapter(2).Ip("10.0.0.2/24")});
    const NetworkInfoList list = Enumerate();
    ASSERT_EQ(list.wired.size(), 1u);
    EXPECT_EQ(list.wired.front().index, 2u);
}

TEST_F(NetworkUtilsTest, ConnectedOnlyForConnectedOrOperationalStatus) {
    for (std::uint32_t status = 0; status <= 5; ++status) {
        SCOPED_TRACE(status);
        SimNetwork::SetAdapters({SimAdapter(4).Ip("10.0.0.4/24").Oper(status)});
        const NetworkInfoList list = Enumerate();
        ASSERT_EQ(list.wired.size(), 1u);
        EXPECT_EQ(list.wired.front().connected, status >= 4);
    }
    // A row that cannot be read counts as not connected; the record is still listed.
    SimNetwork::SetAdapters({SimAdapter(4).Ip("10.0.0.4/24").Oper(5)});
    SimNetwork::FailNext(NetCall::GetIfEntry, 1, ERROR_NOT_FOUND);
    const NetworkInfoList list = Enumerate();
    ASSERT_EQ(list.wired.size(), 1u);
    EXPECT_FALSE(list.wired.front().connected);
}

TEST_F(NetworkUtilsTest, MacTextFollowsTheAddressLength) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0xAB}, "ab"},
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00:1a:2b:3c:4d:5e"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "01:02:03:04:05:06:07:08"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "01:02:03:04:05:06:07:08"},  // system reports 8 at most
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SimNetwork::SetAdapters({SimAdapter(6).MacBytes(c.bytes).Ip("10.0.0.6/24")});
        const NetworkInfoList list = Enumerate();
        ASSERT_EQ(list.wired.size(), 1u);
        EXPECT_EQ(list.wired.front().mac, c.text);
    }
}

TEST_F(NetworkUtilsTest, WiredNameIsDnsSuffixElseConnectionName) {
    struct Case {
        const char* label;
        std::string suffix;
        std::string friendly;
        std::string name;
    };
    const Case cases[] = {
        {"suffix wins", "corp.example", "Ethernet", "corp.example"},
        {"no suffix: connection name", "", "Ethernet 2", "Ethernet 2"},
        {"non-ASCII suffix as UTF-8", "b\xC3\xBCro.example", "Ethernet", "b\xC3\xBCro.example"},
        {"non-ASCII connection name as UTF-8", "",
         "LAN \xE2\x80\x93 K\xC3\xBC"
         "che",
         "LAN \xE2\x80\x93 K\xC3\xBC"
         "che"},
        {"character outside the BMP", "", "Net \xF0\x9F\x93\xB6", "Net \xF0\x9F\x93\xB6"},
        {"both empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimNetwork::SetAdapters(
            {SimAdapter(8).Ip("10.0.0.8/24").Suffix(c.suffix).Friendly(c.friendly)});
        const NetworkInfoList list = Enumerate();
        ASSERT_EQ(list.wired.size(), 1u);
        EXPECT_EQ(list.wired.front().name, c.name);
    }
}

TEST_F(NetworkUtilsTest, NamePassLeavesWirelessRecordsAlone) {
    SimNetwork::SetAdapters({SimAdapter(9).Wireless().Ip("10.0.0.9/24").Suffix("corp.example")});
    const NetworkInfoList list = Enumerate();
    ASSERT_EQ(list.wireless.size(), 1u);
    EXPECT_EQ(list.wireless.front().name, "");
    EXPECT_EQ(list.wireless.front().mask, MaskOf(0xFF, 0xFF, 0xFF, 0x00));
}

TEST_F(NetworkUtilsTest, MaskFollowsFirstUnicastPrefix) {
    struct Case {
        const char* prefix;
        std::uint32_t mask;
    };
    const Case cases[] = {{"10.0.0.1/0", 0},
                          {"10.0.0.1/8", MaskOf(0xFF, 0, 0, 0)},
                          {"10.0.0.1/20", MaskOf(0xFF, 0xFF, 0xF0, 0)},
                          {"10.0.0.1/24", MaskOf(0xFF, 0xFF, 0xFF, 0)},
                          {"10.0.0.1/32", 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // The second address's prefix must not matter: only the first unicast entry counts.
        SimNetwork::SetAdapters({SimAdapter(2).Ip(c.prefix).Ip("10.0.1.1/30")});
        const NetworkInfoList list = Enumerate();
        ASSERT_EQ(list.wired.size(), 1u);
        EXPECT_EQ(list.wired.front().mask, c.mask);
    }
}

// The adapter-address queries run in this order: name pass (wired), mask pass (wired), mask
// pass (wireless); with two adapters each takes a size query and a second call. A hook
// changes the world just before the wired mask pass.
TEST_F(NetworkUtilsTest, MaskWithoutUnicastEntryIsAllOnesAndUnfoundAdapterKeepsZero) {
    SimNetwork::SetAdapters({SimAdapter(2).Ip("10.0.0.2/24"), SimAdapter(3).Ip("10.0.0.3/24")});
    std::atomic<int> addressCalls{0};
    SimNetwork::SetCallHook([&](NetCall call) {
        if (call != NetCall::GetAdaptersAddresses || ++addressCalls != 3) return;
        SimNetwork::UpdateAdapter(2, [](platform::net::Adapter& a) { a.addresses.clear(); });
        SimNetwork::RemoveAdapter(3);
    });
    const NetworkInfoList list = Enumerate();
    ASSERT_EQ(list.wired.size(), 2u);
    EXPECT_EQ(list.wired.front().mask, 0xFFFFFFFFu);
    EXPECT_EQ(list.wired.back().mask, 0u);
    EXPECT_EQ(list.wired.back().name, "Ethernet 3");  // the name pass had found it
}

TEST_F(NetworkUtilsTest, FailedAdapterAddressQueryEndsOnlyItsOwnPass) {
    struct Case {
        const char* label;
        int failures;  // of the next adapter-address calls
        bool named;
        bool masked;
    };
    const Case cases[] = {{"name pass fails", 1, false, true},
                          {"both wired passes fail", 2, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimNetwork::Reset();
        SimNetwork::SetAdapters({SimAdapter(2).Ip("10.0.0.2/24").Suffix("corp.example")});
        SimNetwork::FailNext(NetCall::GetAdaptersAddresses, c.failures, ERROR_NOT_ENOUGH_MEMORY);
        const NetworkInfoList list = Enumerate();
        ASSERT_EQ(list.wired.size(), 1u);
        EXPECT_EQ(list.wired.front().name, c.named ? "corp.example" : "");
        EXPECT_EQ(list.wired.front().mask, c.masked ? MaskOf(0xFF, 0xFF, 0xFF, 0) : 0u);
    }
}

#ifdef _WIN32
constexpr bool kWindowsRecords = true;
#else
constexpr bool kWindowsRecords = false;
#endif

TEST_F(NetworkUtilsTest, FirstBuffersFitOneAdapterAndLargerListsTakeOneReallocation) {
    struct Case {
        int adapters;
        int infoCalls;     // GetAdaptersInfo
        int addressCalls;  // GetAdaptersAddresses over the three passes
    };
    // The first buffers (648 and 376 bytes, the 32-bit sizes) hold one adapter with this
    // layer's records; Windows' 64-bit records are larger, so there even one adapter takes
    // the reallocation.
    const int one = sizeof(void*) == 8 && kWindowsRecords ? 2 : 1;
    const Case cases[] = {{1, one, 3 * one}, {2, 2, 6}, {12, 2, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapters);
        SimNetwork::Reset();
        std::vector<platform::net::Adapter> adapters;
        for (int i = 0; i < c.adapters; ++i)
            adapters.push_back(SimAdapter(10 + i).Ip("10.0." + std::to_string(i) + ".1/24"));
        SimNetwork::SetAdapters(adapters);
        const NetworkInfoList list = Enumerate();
        EXPECT_EQ(list.wired.size(), static_cast<std::size_t>(c.adapters));
        EXPECT_EQ(SimNetwork::CallCount(NetCall::GetAdaptersInfo), c.infoCalls);
        EXPECT_EQ(SimNetwork::CallCount(NetCall::GetAdaptersAddresses), c.addressCalls);
        for (const NetworkInfo& r : list.wired) EXPECT_EQ(r.mask, MaskOf(0xFF, 0xFF, 0xFF, 0));
    }
}

TEST_F(NetworkUtilsTest, ListGrowingAfterTheSizeQueryYieldsNoNewRecordsButLaterPassesRun) {
    SimNetwork::SetAdapters(
        {SimAdapter(2).Ip("10.0.0.2/24").Suffix("two.example"), SimAdapter(3).Ip("10.0.0.3/24")});
    SimNetwork::GrowAdaptersOnRetry(SimAdapter(4).Ip("10.0.0.4/24"));
    NetworkInfoList list;
    NetworkInfo earlier;  // a record from an earlier enumeration of the same adapter
    earlier.adapterName = simnet::AdapterNameForIndex(2);
    earlier.ip = "10.0.0.2";
    list.wired.push_back(earlier);
    NetworkUtils::GetNetworks(list, nullptr, nullptr);
    EXPECT_EQ(SimNetwork::CallCount(NetCall::GetAdaptersInfo), 2);  // one reallocation only
    ASSERT_EQ(list.wired.size(), 1u);
    EXPECT_EQ(list.wired.front().name, "two.example");
    EXPECT_EQ(list.wired.front().mask, MaskOf(0xFF, 0xFF, 0xFF, 0));

    // The next enumeration sizes its buffer for the grown list.
    const NetworkInfoList next = Enumerate();
    EXPECT_EQ(next.wired.size(), 3u);
}

TEST_F(NetworkUtilsTest, FailedAdapterListStillRunsTheLaterPasses) {
    SimNetwork::SetAdapters({SimAdapter(2).Ip("10.0.0.2/24")});
    SimNetwork::FailNext(NetCall::GetAdaptersInfo, 1, ERROR_NO_DATA);
    NetworkInfoList list;
    NetworkInfo earlier;
    earlier.adapterName = simnet::AdapterNameForIndex(2);
    list.wired.push_back(earlier);
    NetworkUtils::GetNetworks(list, nullptr, nullptr);
    ASSERT_EQ(list.wired.size(), 1u);
    EXPECT_EQ(list.wired.front().name, "Ethernet 2");
    EXPECT_EQ(list.wired.front().mask, MaskOf(0xFF, 0xFF, 0xFF, 0));
}

TEST_F(NetworkUtilsTest, SecondEnumerationIntoTheSameListUpdatesOnlyFirstRecordOfEachName) {
    SimNetwork::SetAdapters({SimAdapter(2).Ip("10.0.0.2/24").Suffix("old.example"),
                             SimAdapter(9).Wireless().Ip("10.0.9.9/16")});
    SimNetwork::SetWirelessInterfaces({SimWlan(9).Connected().Network("OldNet", true)});
    NetworkInfoList list;
    NetworkInfo board;  // a record already in the list stays in front
    board.type = -1;
    board.ip = "172.16.0.1";
    list.wired.push_back(board);
    NetworkUtils::GetNetworks(list, nullptr, nullptr);

    SimNetwork::UpdateAdapter(2, [](platform::net::Adapter& a) {
        a.dnsSuffix = "new.example";
        a.addresses[0].prefixLength = 16;
    });
    SimNetwork::SetWirelessInterfaces({SimWlan(9).Connected().Network("NewNet", true)});
    NetworkUtils::GetNetworks(list, nullptr, nullptr);

    ASSERT_EQ(list.wired.size(), 3u);
    auto wired = list.wired.begin();
    EXPECT_EQ(wired->type, -1);
    ++wired;
    EXPECT_EQ(wired->name, "new.example");
    EXPECT_EQ(wired->mask, MaskOf(0xFF, 0xFF, 0, 0));
    ++wired;
    EXPECT_EQ(wired->ip, "10.0.0.2");
    EXPECT_EQ(wired->name, "");
    EXPECT_EQ(wired->mask, 0u);

    ASSERT_EQ(list.wireless.size(), 2u);
    EXPECT_EQ(list.wireless.front().name, "NewNet");
    EXPECT_EQ(list.wireless.front().mask, MaskOf(0xFF, 0xFF, 0, 0));
    EXPECT_EQ(list.wireless.back().name, "");
    EXPECT_EQ(list.wireless.back().mask, 0u);
}

TEST_F(NetworkUtilsTest, WirelessNameIsTheSsidOfTheConnectedNetwork) {
    const std::string ssid32(32, 'S');
    struct Case {
        const char* label;
        platform::net::WirelessInterface wlan;
        std::string name;
    };
    const Case cases[] = {
        {"connected network",
         SimWlan(9).Connected().Network("Other", false).Network("HomeNet", true), "HomeNet"},
        {"interface not connected",
         SimWlan(9).State(wlan_interface_state_disconnected).Network("HomeNet", true), ""},
        {"interface associating",
         SimWlan(9).State(wlan_interface_state_associating).Network("HomeNet", true), ""},
        {"no network marked connected", SimWlan(9).Connected().Network("HomeNet", false), ""},
        {"no networks at all", SimWlan(9).Connected(), ""},
        {"several marked connected: the last stays",
         SimWlan(9).Connected().Network("First", true).Network("Second", true), "Second"},
        {"SSID cut at its first NUL",
         SimWlan(9).Connected().Network(std::string("ab\0cd", 5), true), "ab"},
        {"SSID of 32 bytes", SimWlan(9).Connected().Network(ssid32, true), ssid32},
        {"SSID bytes that are not UTF-8", SimWlan(9).Connected().Network("\xFF\xFEnet", true),
         "\xFF\xFEnet"},
        {"interface GUID of another adapter", SimWlan(5).Connected().Network("HomeNet", true), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimNetwork::SetAdapters({SimAdapter(9).Wireless().Ip("10.0.9.9/16")});
        SimNetwork::SetWirelessInterfaces({c.wlan});
        const NetworkInfoList list = Enumerate();
        ASSERT_EQ(list.wireless.size(), 1u);
        EXPECT_EQ(list.wireless.front().name, c.name);
    }
}

TEST_F(NetworkUtilsTest, WirelessJoinIsByteExactOnTheUpperCaseGuidKey) {
    const std::string lower = platform::ToLowerAscii(simnet::AdapterNameForIndex(9));
    ASSERT_NE(lower, simnet::AdapterNameForIndex(9));  // the GUID has hex letters
    SimNetwork::SetAdapters({SimAdapter(9).Wireless().Ip("10.0.9.9/16").AdapterName(lower),
                             SimAdapter(10).Wireless().Ip("10.0.10.9/16")});
    SimNetwork::SetWirelessInterfaces({SimWlan(9).Connected().Network("HomeNet", true),
                                       SimWlan(10).Connected().Network("Lab", true)});
    const NetworkInfoList list = Enumerate();
    ASSERT_EQ(list.wireless.size(), 2u);
    EXPECT_EQ(list.wireless.front().name, "");
    EXPECT_EQ(list.wireless.back().name, "Lab");
}

TEST_F(NetworkUtilsTest, FailingWirelessCallsLeaveTheNameEmpty) {
    struct Case {
        const char* label;
        NetCall call;
    };
    const Case cases[] = {{"interface list fails", NetCall::WlanEnumInterfaces},
                          {"network list fails", NetCall::WlanGetAvailableNetworkList}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SimNetwork::Reset();
        SimNetwork::SetAdapters({SimAdapter(9).Wireless().Ip("10.0.9.9/16"),
                                 SimAdapter(10).Wireless().Ip("10.0.10.9/16")});
        SimNetwork::SetWirelessInterfaces({SimWlan(9).Connected().Network("HomeNet", true),
                                           SimWlan(10).Connected().Network("Lab", true)});
        SimNetwork::FailNext(c.call, 1, ERROR_NOT_ENOUGH_MEMORY);
        const NetworkInfoList list = Enumerate();
        ASSERT_EQ(list.wireless.size(), 2u);
        EXPECT_EQ(list.wireless.front().name, "");
        // A failed network list ends only that interface's turn.
        EXPECT_EQ(list.wireless.back().name,
                  c.call == NetCall::WlanGetAvailableNetworkList ? "Lab" : "");
        EXPECT_EQ(list.wireless.back().mask, MaskOf(0xFF, 0xFF, 0, 0));
    }
}

TEST_F(NetworkUtilsTest, WirelessHandleIsOpenedOnceAndRetriedAfterFailure) {
    SimNetwork::SetAdapters({SimAdapter(9).Wireless().Ip("10.0.9.9/16")});
    SimNetwork::SetWirelessInterfaces({SimWlan(9).Connected().Network("HomeNet", true)});
    SimNetwork::FailNext(NetCall::WlanOpenHandle, 2, ERROR_SERVICE_NOT_ACTIVE);

    EXPECT_EQ(Enumerate().wireless.front().name, "");
    EXPECT_EQ(Enumerate().wireless.front().name, "");
    EXPECT_EQ(SimNetwork::CallCount(NetCall::WlanOpenHandle), 2);
    EXPECT_EQ(SimNetwork::CallCount(NetCall::WlanEnumInterfaces), 0);

    EXPECT_EQ(Enumerate().wireless.front().name, "HomeNet");
    EXPECT_EQ(Enumerate().wireless.front().name, "HomeNet");
    EXPECT_EQ(SimNetwork::CallCount(NetCall::WlanOpenHandle), 3);
    EXPECT_EQ(SimNetwork::CallCount(NetCall::WlanEnumInterfaces), 2);
}

TEST_F(NetworkUtilsTest, WirelessPassRunsEvenWithoutWirelessRecords) {
    SimNetwork::SetAdapters({SimAdapter(2).Ip("10.0.0.2/24")});
    Enumerate();
    EXPECT_EQ(SimNetwork::CallCount(NetCall::WlanOpenHandle), 1);
    EXPECT_EQ(SimNetwork::CallCount(NetCall::WlanEnumInterfaces), 1);
}

TEST_F(NetworkUtilsTest, RacingFirstWirelessPassesOpenTheHandleOnce) {
    SimNetwork::SetAdapters({SimAdapter(9).Wireless().Ip("10.0.9.9/16")});
    SimNetwork::SetWirelessInterfaces({SimWlan(9).Connected().Network("HomeNet", true)});
    // A slow open keeps the window wide for any second opener.
    SimNetwork::SetCallHook([](NetCall call) {
        if (call == NetCall::WlanOpenHandle)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> named{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            NetworkInfoList list;
            NetworkUtils::GetNetworks(list, nullptr, nullptr);
            if (list.wireless.size() == 1 && list.wireless.front().name == "HomeNet") ++named;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(SimNetwork::CallCount(NetCall::WlanOpenHandle), 1);
    EXPECT_EQ(named.load(), kThreads);
}

TEST_F(NetworkUtilsTest, GetNetworkInfoPrefersFirstConnectedWiredThenLastConnectedWireless) {
    auto record = [](const char* name, bool connected) {
        NetworkInfo r;
        r.name = name;
        r.ip = "10.0.0.1";
        r.connected = connected;
        return r;
    };
    struct Case {
        const char* label;
        std::vector<NetworkInfo> wired;
        std::vector<NetworkInfo> wireless;
        unsigned type;
        const char* expected;  // "untouched" when info keeps its value
    };
    const Case cases[] = {
        {"type 1: wired replaces wireless", {record("W1", true)}, {record("S1", true)}, 1, "W1"},
        {"type 0: wired first", {record("W1", true)}, {record("S1", true)}, 0, "W1"},
        {"type 0: last connected wireless",
         {record("W1", false)},
         {record("S1", true), record("S2", true), record("S3", false)},
         0,
         "S2"},
        {"type 1: wireless when no wired", {}, {record("S1", true), record("S2", false)}, 1, "S1"},
        {"first connected wired of several",
         {record("W1", false), record("W2", true), record("W3", true)},
         {},
         0,
         "W2"},
        {"other type: wired only", {}, {record("S1", true)}, 2, "untouched"},
        {"other type: wired found", {record("W1", true)}, {record("S1", true)}, 7, "W1"},
        {"nothing connected", {record("W1", false)}, {record("S1", false)}, 0, "untouched"},
        {"nothing connected, type 1", {record("W1", false)}, {record("S1", false)}, 1, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NetworkInfoList list;
        list.wired.assign(c.wired.begin(), c.wired.end());
        list.wireless.assign(c.wireless.begin(), c.wireless.end());
        NetworkInfo info;
        info.name = "untouched";
        NetworkUtils::GetNetworkInfo(list, c.type, info);
        EXPECT_EQ(info.name, c.expected);
    }
}

TEST_F(NetworkUtilsTest, IsValidIpAddrRejectsWhatParsesToAnyOrLoopback) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"127.0.0.1", false}, {"0.0.0.0", false},        {"0", false},
        {"127.1", false},     {"0x7f000001", false},     {"192.168.1.1", true},
        {"127.0.0.2", true},  {"255.255.255.255", true}, {"not an address", true},
        {"", true},           {"1.2.3.4.5", true},       {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(NetworkUtils::IsValidIpAddr(c.text), c.valid);
    }
}

TEST_F(NetworkUtilsTest, ObjectOperationsDoNothing) {
    NetworkUtils a;
    NetworkUtils b(a);
    EXPECT_EQ(&(a = b), &a);
}

}  // namespace
