// The netcom SDK on the simulated network (and, with MCU use, the simulated board MCU behind
// the real netcom service): the first picture, which adapters are listed, the board merge,
// what counts as a change, prompt destruction, and many SDKs at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netcom/NetcomTestSupport.h"
#include "netinfo/QXNetcomSDK.h"
#include "platform/sim/SimKernel.h"
#include "platform/sim/SimNetwork.h"
#include "platform/win/Net.h"

namespace {

using namespace netcomtest;
using platform::net::Adapter;
using platform::net::NetCall;
using platform::net::WirelessInterface;
using platform::net::WirelessNetwork;
using platform::sim::SimHid;
using platform::sim::SimMcu;
using platform::sim::SimNetwork;

GUID MakeGuid(std::uint32_t n) {
    GUID guid{};
    guid.Data1 = 0xA0000000u + n;
    guid.Data2 = 0x1111;
    guid.Data3 = 0x2222;
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(n + i);
    return guid;
}

Adapter MakeAdapter(std::uint32_t index, std::uint32_t type, const std::string& mac,
                    const std::string& address, bool up, const std::string& friendlyName) {
    Adapter a;
    a.index = index;
    a.type = type;
    EXPECT_TRUE(SimNetwork::ParseMac(mac, a.mac));
    platform::net::Ipv4Prefix prefix;
    EXPECT_TRUE(SimNetwork::ParsePrefix(address, prefix));
    a.addresses = {prefix};
    std::uint32_t gateway = 0;
    EXPECT_TRUE(platform::net::ParseIpv4("192.168.1.1", gateway));
    a.gateways = {gateway};
    a.operStatus = up ? IF_OPER_STATUS_OPERATIONAL : IF_OPER_STATUS_DISCONNECTED;
    a.adminUp = true;
    a.adapterName = platform::net::FormatGuid(MakeGuid(index));
    a.friendlyName = friendlyName;
    return a;
}

Adapter Ethernet(std::uint32_t index, const std::string& mac, const std::string& address,
                 bool up = true) {
    return MakeAdapter(index, IF_TYPE_ETHERNET_CSMACD, mac, address, up,
                       "Ethernet " + std::to_string(index));
}

Adapter Wifi(std::uint32_t index, const std::string& mac, const std::string& address, bool up) {
    return MakeAdapter(index, IF_TYPE_IEEE80211, mac, address, up, "Wi-Fi");
}

WirelessInterface WifiInterface(std::uint32_t index, const std::string& ssid) {
    WirelessInterface w;
    w.guid = MakeGuid(index);
    w.state = ssid.empty() ? wlan_interface_state_disconnected : wlan_interface_state_connected;
    if (!ssid.empty()) {
        WirelessNetwork n;
        n.ssid = ssid;
        n.flags = WLAN_AVAILABLE_NETWORK_CONNECTED;
        w.networks = {n};
    }
    return w;
}

// "type ip name" of each record, for readable comparisons.
std::vector<std::string> Summary(const std::list<NetworkInfo>& records) {
    std::vector<std::string> out;
    for (const NetworkInfo& r : records)
        out.push_back(std::to_string(r.type) + " " + r.ip + " " + r.name);
    return out;
}

const NetworkInfo* FindByIp(const std::list<NetworkInfo>& records, const std::string& ip) {
    for (const NetworkInfo& r : records)
        if (r.ip == ip) return &r;
    return nullptr;
}

bool HasBoardRecord(const std::list<NetworkInfo>& records) {
    for (const NetworkInfo& r : records)
        if (r.type == -1) return true;
    return false;
}

// Enumerations begun: a run of adapter-list calls on one thread opens one (the list is
// asked for again when the first buffer is too small).
std::atomic<int> gEnumerations{0};
void CountEnumerations(NetCall call) {
    thread_local bool inAdapterList = false;
    const bool adapterList = call == NetCall::GetAdaptersInfo;
    if (adapterList && !inAdapterList) ++gEnumerations;
    inAdapterList = adapterList;
}

// Waits until `cycles` whole enumerations have run that began after the call.
bool WaitCycles(int cycles) {
    const int start = gEnumerations.load();
    return WaitFor([&] { return gEnumerations.load() >= start + cycles + 1; }, 15000ms);
}

class NetcomSDK : public NetcomFixture {
protected:
    void SetUp() override {
        NetcomFixture::SetUp();
        SimNetwork::Reset();
        SimNetwork::SetCallHook(CountEnumerations);
    }
    void TearDown() override {
        NetcomFixture::TearDown();
        SimNetwork::Reset();
    }
};

TEST_F(NetcomSDK, FirstPictureIsThereRightAfterConstruction) {
    // System order: a Wi-Fi adapter first, so "wired first" is the SDK's doing.
    SimNetwork::SetAdapters({
        Wifi(5, "00:aa:00:00:00:05", "172.16.0.5/16", true),
        Ethernet(1, "00:11:00:00:00:01", "192.168.1.10/24"),
        Ethernet(2, "00:11:00:00:00:02", "10.0.0.2/8", /*up=*/false),  // cable out
        Wifi(6, "00:aa:00:00:00:06", "172.17.0.6/16", false),          // not associated
    });
    SimNetwork::SetWirelessInterfaces({WifiInterface(5, "HomeNet"), WifiInterface(6, "")});

    QXNetcomSDK sdk(false);
    const std::list<NetworkInfo> picture = sdk.GetNetworkInfos();
    const std::vector<std::string> expected = {
        "0 192.168.1.10 Ethernet 1", "1 172.16.0.5 HomeNet",
        "1 172.17.0.6 ",  // a disconnected Wi-Fi adapter stays, without a name
    };
    EXPECT_EQ(Summary(picture), expected);
    const NetworkInfo* wired = FindByIp(picture, "192.168.1.10");
    ASSERT_NE(wired, nullptr);
    EXPECT_EQ(wired->mac, "00:11:00:00:00:01");
    EXPECT_EQ(wired->localIp, "192.168.1.10");
    EXPECT_TRUE(wired->connected);
}

TEST_F(NetcomSDK, ChangeOfMaskGatewayOrDhcpAloneIsNotPublishedButAddressAndNameAre) {
    SimNetwork::SetAdapters({Ethernet(1, "00:11:00:00:00:01", "192.168.1.10/24")});
    QXNetcomSDK sdk(false);
    ASSERT_EQ(sdk.GetNetworkInfos().size(), 1u);
    const NetworkInfo before = sdk.GetNetworkInfos().front();

    ASSERT_TRUE(SimNetwork::UpdateAdapter(1, [](Adapter& a) {
        a.addresses[0].prefixLength = 16;
        std::uint32_t server = 0;
        platform::net::ParseIpv4("192.168.1.254", server);
        a.gateways = {server};
        a.dhcpServers = {server};
    }));
    const std::shared_ptr<const std::list<NetworkInfo>> first = sdk.Snapshot();
    ASSERT_TRUE(WaitCycles(2));
    NetworkInfo after = sdk.GetNetworkInfos().front();
    EXPECT_EQ(after.mask, before.mask);
    EXPECT_EQ(after.gateways, before.gateways);
    EXPECT_EQ(after.dhcpServers, before.dhcpServers);
    EXPECT_EQ(sdk.Snapshot(), first) << "no new picture, no new snapshot";

    // The address: published with the rest of the fresh record, in the snapshot too, while
    // a snapshot taken before keeps the old picture.
    ASSERT_TRUE(SimNetwork::UpdateAdapter(
        1, [](Adapter& a) { SimNetwork::ParsePrefix("192.168.1.77/16", a.addresses[0]); }));
    ASSERT_TRUE(WaitFor([&] { return sdk.GetNetworkInfos().front().ip == "192.168.1.77"; }));
    after = sdk.GetNetworkInfos().front();
    EXPECT_NE(after.mask, before.mask);
    EXPECT_EQ(after.dhcpServers.size(), 1u);
    const std::shared_ptr<const std::list<NetworkInfo>> second = sdk.Snapshot();
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->front().ip, "192.168.1.77");
    EXPECT_EQ(second->front().mask, after.mask);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().ip, before.ip);

    // The connection name.
    ASSERT_TRUE(SimNetwork::UpdateAdapter(1, [](Adapter& a) { a.friendlyName = "Office"; }));
    ASSERT_TRUE(WaitFor([&] { return sdk.GetNetworkInfos().front().name == "Office"; }));
}

TEST_F(NetcomSDK, DestructionDoesNotWaitOutThePause) {
    SimNetwork::SetAdapters({Ethernet(1, "00:11:00:00:00:01", "192.168.1.10/24")});
    auto sdk = std::make_unique<QXNetcomSDK>(false);
    // Right after the worker's enumeration it starts its 1500 ms pause.
    ASSERT_TRUE(WaitCycles(1));
    const auto start = Clock::now();
    sdk.reset();
    EXPECT_LT(Clock::now() - start, 1000ms);
}

// Without its wake-up event the worker still refreshes, pausing in short sleeps, and its
// destruction still does not wait out the pause.
TEST_F(NetcomSDK, WorkerWithoutItsWakeUpEventStillRefreshes) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system's CreateEventW cannot be made to fail";
#else
    SimNetwork::SetAdapters({Ethernet(1, "00:11:00:00:00:01", "192.168.1.10/24")});
    const int refused = platform::sim::SimKernel::RefusedEventCreations();
    platform::sim::SimKernel::FailEventCreationOnThisThread(1);
    auto sdk = std::make_unique<QXNetcomSDK>(false);
    ASSERT_EQ(platform::sim::SimKernel::RefusedEventCreations(), refused + 1);
    EXPECT_EQ(sdk->StartFailure(), "");
    EXPECT_EQ(LogCapture::CountPrefix("wake-up event cannot be created (error 8)"), 1u);

    ASSERT_TRUE(SimNetwork::UpdateAdapter(
        1, [](Adapter& a) { SimNetwork::ParsePrefix("192.168.1.77/24", a.addresses[0]); }));
    ASSERT_TRUE(WaitFor([&] { return sdk->GetNetworkInfos().front().ip == "192.168.1.77"; }));
    ASSERT_TRUE(WaitCycles(1));
    const auto start = Clock::now();
    sdk.reset();
    EXPECT_LT(Clock::now() - start, 1000ms);
#endif
}

// The board (wired link up, named "netcom" by the service) lists the MACs of two host
// adapters, one of them twice.
class NetcomSDKBoard : public NetcomSDK {
protected:
    void PlugBoardAndNetwork(std::uint8_t networkState) {
        SimNetwork::SetAdapters({
            Ethernet(1, "00:1a:2b:3c:4d:5e", "192.168.1.10/24"),
            Ethernet(2, "00:11:00:00:00:02", "10.0.0.2/8"),
            Ethernet(3, "00:1a:2b:3c:4d:60", "192.168.2.10/24"),
            Wifi(5, "00:aa:00:00:00:05", "172.16.0.5/16", true),
        });
        SimNetwork::SetWirelessInterfaces({WifiInterface(5, "HomeNet")});
        SimMcu::Answers answers = WirelessBoard();
        answers.networkType = 0;
        answers.networkState = networkState;
        answers.ip = "192.168.1.50";
        answers.macs = {"00:1A:2B:3C:4D:5E", "00:1a:2b:3c:4d:5e", "00:1A:2B:3C:4D:60"};
        mcu = std::make_shared<SimMcu>();
        mcu->SetAnswers(answers);
        path = PlugBoard(mcu, false);
    }
    std::shared_ptr<SimMcu> mcu;
    std::string path;
};

TEST_F(NetcomSDKBoard, BoardRecordReplacesEachMatchingAdapterAtEndOfWired) {
    PlugBoardAndNetwork(3);
    QXNetcomSDK sdk(true);
    ASSERT_TRUE(WaitFor([&] { return HasBoardRecord(sdk.GetNetworkInfos()); }, 20000ms));
    // Let the picture settle past one more refresh: it must stay the same.
    ASSERT_TRUE(WaitCycles(1));
    const std::list<NetworkInfo> picture = sdk.GetNetworkInfos();
    const std::vector<std::string> expected = {
        "0 10.0.0.2 Ethernet 2",
        "-1 192.168.1.50 netcom",
        "-1 192.168.1.50 netcom",
        "1 172.16.0.5 HomeNet",
    };
    ASSERT_EQ(Summary(picture), expected);
    auto it = std::next(picture.begin());
    EXPECT_EQ(it->mac, "00:1a:2b:3c:4d:5e");  // the host adapter that leads to the board
    EXPECT_EQ(it->localIp, "192.168.1.10");
    EXPECT_TRUE(it->connected);
    ++it;
    EXPECT_EQ(it->mac, "00:1a:2b:3c:4d:60");
    EXPECT_EQ(it->localIp, "192.168.2.10");
}

TEST_F(NetcomSDKBoard, BoardWithoutNetworkHidesItsAdaptersAndAddsNothing) {
    PlugBoardAndNetwork(/*networkState=*/1);
    QXNetcomSDK sdk(true);
    ASSERT_TRUE(WaitFor([] { return LogCapture::CountPrefix("McuRequestMacCB ") > 0; }, 20000ms));
    ASSERT_TRUE(WaitCycles(1));
    const std::vector<std::string> expected = {"0 10.0.0.2 Ethernet 2", "1 172.16.0.5 HomeNet"};
    EXPECT_EQ(Summary(sdk.GetNetworkInfos()), expected);
}

// The MCU's interface is announced again while the board no longer reports its address:
// the new update's board-model answer is followed by an unchanged (empty) address and it
// never completes. The picture stays the last completed one meanwhile; removing the MCU must
// end it at the next refresh.
TEST_F(NetcomSDKBoard, BoardRecordLeavesWithinOneRefreshAfterRemoval) {
    PlugBoardAndNetwork(3);
    QXNetcomSDK sdk(true);
    ASSERT_TRUE(WaitFor([&] { return HasBoardRecord(sdk.GetNetworkInfos()); }, 20000ms));

    mcu->SetSilent(SimMcu::kIpAddress, true);
    Notify(path, true);
    ASSERT_TRUE(LogCapture::WaitForCount("ip not change, ignore", 1, 20000ms));
    ASSERT_TRUE(WaitCycles(1));
    EXPECT_TRUE(HasBoardRecord(sdk.GetNetworkInfos()));  // the last completed picture

    ASSERT_TRUE(SimHid::Unplug(path));
    ASSERT_TRUE(WaitCycles(1));
    // No board record, and the host adapters the departed board listed are back.
    const std::vector<std::string> expected = {"0 192.168.1.10 Ethernet 1", "0 10.0.0.2 Ethernet 2",
                                               "0 192.168.2.10 Ethernet 3", "1 172.16.0.5 HomeNet"};
    EXPECT_EQ(Summary(sdk.GetNetworkInfos()), expected) << ServiceLog();
}

// Sessions come and go on several host threads while the board keeps the MCU chain busy:
// every SDK destroys the shared service, the others make it anew.
TEST_F(NetcomSDKBoard, ManySdksFromSeveralThreadsWhileChainRuns) {
    PlugBoardAndNetwork(3);
    QXNetcomSDK keeper(true);

    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        // A changing address makes every report run the rest of the chain.
        for (int i = 0; !stop.load(); ++i) {
            mcu->SendUnsolicited(path, 0x11, i % 2 ? "192.168.1.50" : "192.168.1.51");
            std::this_thread::sleep_for(400ms);  // a chain takes some 300 ms
        }
    });

    std::atomic<int> pictures{0};
    RunWithin(180000ms, "SDK churn", [&] {
        std::vector<std::thread> hosts;
        for (int t = 0; t < 4; ++t) {
            hosts.emplace_back([&] {
                for (int i = 0; i < 10; ++i) {
                    QXNetcomSDK sdk(true);
                    for (int k = 0; k < 3; ++k) {
                        if (!sdk.GetNetworkInfos().empty()) ++pictures;
                        std::this_thread::sleep_for(30ms);
                    }
                }
            });
        }
        for (std::thread& host : hosts) host.join();
    });
    stop = true;
    reporter.join();
    EXPECT_EQ(pictures.load(), 4 * 10 * 3);  // never an empty picture
    // The service was made anew many times, with the MCU answering all along; the board's
    // chain is not begun again by every new service: its reports keep one under way.
    EXPECT_GT(StartupCalls(), 4u);
    EXPECT_GE(LogCapture::CountPrefix("McuRequestMacCB "), 1u) << ServiceLog();
    EXPECT_LE(LogCapture::Count("PfnFTypeNotifyCB: 1"), 2u) << ServiceLog();

    // The survivor still merges the board once the reports stop.
    ASSERT_TRUE(WaitFor([&] { return HasBoardRecord(keeper.GetNetworkInfos()); }, 30000ms));
}

}  // namespace
