// The netcom service on the simulated HID system and MCU, through its real thread, window,
// device notifications, retry timer and the MCU link: the request chain and its outcomes,
// arrival and removal, the start-up retry, the snapshot, and destruction races.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "netcom/NetcomTestSupport.h"
#include "platform/ThreadLaunch.h"

namespace {

using namespace netcomtest;
using platform::sim::SimHid;
using platform::sim::SimHidFaults;
using platform::sim::SimMcu;

const std::vector<std::string> kLowerMacs = {"00:1a:2b:3c:4d:5e", "aa:bb:cc:dd:ee:ff"};

// Texts of the service's own lines, in order.
std::vector<std::string> ServiceTexts() {
    std::vector<std::string> texts;
    for (const LogLine& line : LogCapture::Lines())
        if (line.unit == "QXNetcomService") texts.push_back(line.text);
    return texts;
}

bool ChainEnded() {
    return LogCapture::CountPrefix("McuRequestMacCB ") > 0;
}

bool WaitValid(NetworkInfo& info, std::vector<std::string>& macs,
               std::chrono::milliseconds limit = 15000ms) {
    return WaitFor([&] { return BoardRecord(info, macs); }, limit);
}

class NetcomService : public NetcomFixture {};

TEST_F(NetcomService, StartupWithBoardAttachedRunsWholeChainIntoSnapshot) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    PlugBoard(mcu, /*notify=*/false);

    auto service = QXNetcomService::Instance();
    EXPECT_EQ(service, QXNetcomService::Instance());  // one service, one thread

    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitValid(info, macs));
    EXPECT_TRUE(info.connected);
    EXPECT_EQ(info.type, -1);
    EXPECT_EQ(info.ip, "192.168.1.50");
    EXPECT_EQ(info.name, "BoardNet");
    EXPECT_EQ(info.index, 0u);
    EXPECT_TRUE(info.mac.empty());
    EXPECT_TRUE(info.localIp.empty());
    EXPECT_EQ(macs, kLowerMacs);

    const std::vector<std::string> expected = {
        "McuStartupCB: 1",
        "PfnFTypeNotifyCB: 1",
        "McuRequestIpCB 192.168.1.50",
        "McuRequestNetworkStateCB 3",
        "McuRequestNetworkTypeCB 1",
        "McuRequestSsidCB BoardNet",
        "McuRequestMacCB 00:1A:2B:3C:4D:5E;AA:BB:CC:DD:EE:FF;",
    };
    EXPECT_EQ(ServiceTexts(), expected);
    for (std::uint8_t request : {SimMcu::kBoardName, SimMcu::kIpAddress, SimMcu::kNetworkState,
                                 SimMcu::kNetworkType, SimMcu::kNetworkName, SimMcu::kMacList})
        EXPECT_EQ(mcu->CountAccepted(request), 1u) << "request 0x" << std::hex << int(request);
    EXPECT_EQ(StartupCalls(), 1u);
}

// Texts from the board reach the log with control bytes escaped: a board cannot split or
// forge a log line; the network name itself is kept as the board sent it.
TEST_F(NetcomService, BoardTextsReachTheLogEscaped) {
    auto mcu = std::make_shared<SimMcu>();
    SimMcu::Answers answers = WirelessBoard();
    answers.networkName = "Board\nI1222 forged";
    mcu->SetAnswers(answers);
    PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();

    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitValid(info, macs));
    EXPECT_EQ(info.name, "Board\nI1222 forged");
    EXPECT_EQ(LogCapture::Count("McuRequestSsidCB Board\\x0aI1222 forged"), 1u) << ServiceLog();
    for (const std::string& text : ServiceTexts())
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------
// What the chain makes of the board's answers.

struct ChainCase {
    const char* label;
    std::int8_t networkType;
    std::uint8_t networkState;
    std::string ip;
    std::string networkName;
    bool valid;
    std::string expectIp;
    std::string expectName;
    bool typeAsked;
    bool nameAsked;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.label;
}

class NetcomChain : public NetcomFixture, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(NetcomChain, AnswersBecomeSnapshot) {
    const ChainCase& c = GetParam();
    auto answers = WirelessBoard();
    answers.networkType = c.networkType;
    answers.networkState = c.networkState;
    answers.ip = c.ip;
    answers.networkName = c.networkName;
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(answers);
    PlugBoard(mcu, false);

    QXNetcomService::Instance();
    ASSERT_TRUE(WaitFor(ChainEnded, 15000ms));

    NetworkInfo info;
    std::vector<std::string> macs;
    EXPECT_EQ(BoardRecord(info, macs), c.valid);
    EXPECT_EQ(info.connected, c.valid);
    EXPECT_EQ(info.type, -1);
    EXPECT_EQ(info.ip, c.expectIp);
    EXPECT_EQ(info.name, c.expectName);
    EXPECT_EQ(macs, kLowerMacs);  // fetched whatever the link's state
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kNetworkType), c.typeAsked ? 1u : 0u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kNetworkName), c.nameAsked ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NetcomChain,
    ::testing::Values(ChainCase{"WirelessBoard", 1, 3, "192.168.1.50", "BoardNet", true,
                                "192.168.1.50", "BoardNet", true, true},
                      ChainCase{"WiredBoardIsNamedNetcom", 0, 3, "10.1.2.3", "Ignored", true,
                                "10.1.2.3", "netcom", true, false},
                      ChainCase{"LinkDownClearsIpKeepsMacs", 1, 1, "192.168.1.50", "BoardNet",
                                false, "", "", false, false},
                      ChainCase{"UnknownTypeIsNoLink", 2, 3, "192.168.1.50", "BoardNet", false,
                                "192.168.1.50", "", true, false},
                      ChainCase{"EmptyNetworkNameIsNetcom", 1, 3, "192.168.1.50", "", true,
                                "192.168.1.50", "netcom", true, true},
                      ChainCase{"LoopbackIpStoredEmpty", 0, 3, "127.0.0.1", "", false, "", "netcom",
                                true, false},
                      ChainCase{"PaddedIpKeptAsReceived", 0, 3, " 192.168.1.5\n", "", true,
                                " 192.168.1.5\n", "netcom", true, false}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// A request that is never answered times out after 5 s and the chain still comes to its end.

struct TimeoutCase {
    const char* label;
    std::uint8_t silent;      // request sub-command the board ignores
    const char* timeoutLine;  // the callback's line for the timeout values
    const char* endLine;      // the last line of the chain
    bool valid;
    std::string expectName;
    std::size_t expectMacs;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.label;
}

class NetcomTimeout : public NetcomFixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(NetcomTimeout, ChainEndsAfterTimeout) {
    const TimeoutCase& c = GetParam();
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    mcu->SetSilent(c.silent, true);
    PlugBoard(mcu, false);

    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount(c.timeoutLine, 1, 20000ms, "QXNetcomService"))
        << c.timeoutLine;
    ASSERT_TRUE(LogCapture::WaitForCount(c.endLine, 1, 20000ms, "QXNetcomService")) << c.endLine;
    // Nothing follows the end of the chain.
    driventime::Pass(300ms);
    const std::vector<std::string> texts = ServiceTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.endLine);

    NetworkInfo info;
    std::vector<std::string> macs;
    EXPECT_EQ(BoardRecord(info, macs), c.valid);
    EXPECT_EQ(info.name, c.expectName);
    EXPECT_EQ(macs.size(), c.expectMacs);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, NetcomTimeout,
    ::testing::Values(
        // No board-model answer: the chain ends there and nothing is cached.
        TimeoutCase{"BoardModel", SimMcu::kBoardName, "PfnFTypeNotifyCB: 0", "PfnFTypeNotifyCB: 0",
                    false, "", 0},
        // No address: an empty report equals the empty address, so the chain ends.
        TimeoutCase{"IpAddress", SimMcu::kIpAddress, "McuRequestIpCB ", "ip not change, ignore",
                    false, "", 0},
        TimeoutCase{"NetworkState", SimMcu::kNetworkState, "McuRequestNetworkStateCB -1",
                    "McuRequestMacCB 00:1A:2B:3C:4D:5E;AA:BB:CC:DD:EE:FF;", false, "", 2},
        TimeoutCase{"NetworkType", SimMcu::kNetworkType, "McuRequestNetworkTypeCB -1",
                    "McuRequestMacCB 00:1A:2B:3C:4D:5E;AA:BB:CC:DD:EE:FF;", false, "", 2},
        TimeoutCase{"NetworkName", SimMcu::kNetworkName, "McuRequestSsidCB ",
                    "McuRequestMacCB 00:1A:2B:3C:4D:5E;AA:BB:CC:DD:EE:FF;", true, "netcom", 2},
        TimeoutCase{"MacList", SimMcu::kMacList, "McuRequestMacCB ", "McuRequestMacCB ", true,
                    "BoardNet", 0}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) {
        return std::string(info.param.label);
    });

// ---------------------------------------------------------------------------------------
// Device notifications.

TEST_F(NetcomService, ArrivalStartsLinkAfterSettleTimeAndFillsSnapshot) {
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", 1, 15000ms));

    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    PlugBoard(mcu, /*notify=*/true);  // returns once the window procedure has run
    EXPECT_EQ(LogCapture::Count("mcu insert", "QXNetcomService"), 1u);

    ASSERT_TRUE(WaitFor([] { return StartupCalls() == 2; }));
    Clock::time_point inserted, started;
    ASSERT_TRUE(LogCapture::TimeOf("mcu insert", 0, inserted));
    ASSERT_TRUE(LogCapture::TimeOf("Start up", 1, started, "McuHandlerWrap"));
    EXPECT_GE(started - inserted, 1950ms);

    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitValid(info, macs));
    EXPECT_EQ(info.ip, "192.168.1.50");
    EXPECT_EQ(info.name, "BoardNet");
    EXPECT_EQ(macs, kLowerMacs);
}

// A service thread the system refuses: the caller gets a service without a thread (the board
// left out, one line), and the next call makes one that runs.
TEST_F(NetcomService, ServiceThreadThatCannotBeCreatedIsTriedAgainByTheNextCall) {
    platform::FailThreadLaunches("netcom service", 1);
    auto first = QXNetcomService::Instance();
    ASSERT_TRUE(first);
    EXPECT_EQ(LogCapture::Count("cannot create the netcom service thread: Resource temporarily "
                                "unavailable; the board's network is left out until it can be "
                                "created"),
              1u);
    NetworkInfo info;
    std::vector<std::string> macs;
    first->GetMcuNetworkInfo(info, macs);  // usable, knows nothing of the board
    auto second = QXNetcomService::Instance();
    EXPECT_NE(first, second);
    EXPECT_EQ(second, QXNetcomService::Instance());
    EXPECT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", 1, 15000ms));  // its thread runs
    platform::ResetThreadLaunchFailures();
}

TEST_F(NetcomService, StartupFailureWithoutDeviceIsNotRetried) {
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", 1, 15000ms));
    // Longer than the retry period: no notification said the MCU is attached.
    driventime::Pass(6000ms);
    EXPECT_EQ(StartupCalls(), 1u);
}

TEST_F(NetcomService, OtherHidPathsChangeNothing) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    PlugBoard(mcu, false);
    QXNetcomService::Instance();
    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitValid(info, macs));

    // A mouse, and the board's own second interface (mi_01 is not the MCU's).
    auto mouse = SimHid::PlugComposite(0x046D, 0xC077, "7&2c3d4e5f&0", {{-1, 0, nullptr}});
    auto other =
        SimHid::PlugComposite(kBoardVendor, kBoardProduct, "7&1a2b3c4d&0", {{1, 0, nullptr}});
    ASSERT_EQ(mouse.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    SimHid::Unplug(mouse[0]);
    SimHid::Unplug(other[0]);

    EXPECT_EQ(LogCapture::Count("mcu insert"), 0u);
    EXPECT_EQ(LogCapture::Count("mcu removed"), 0u);
    EXPECT_EQ(StartupCalls(), 1u);
    EXPECT_TRUE(BoardRecord(info, macs));  // a device notification would have reset the state
    EXPECT_EQ(info.ip, "192.168.1.50");
}

// The point of this test is the 5000 ms period, measured on the driven clock.
TEST_F(NetcomService, FailedStartupWhilePresentIsRetriedEvery5000ms) {
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", 1, 15000ms));

    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    const std::string path = PlugBoard(mcu, /*notify=*/false);
    SimHidFaults unopenable;
    unopenable.failOpenRead = true;
    ASSERT_TRUE(SimHid::SetFaults(path, unopenable));
    Notify(path, /*arrival=*/true);

    // Start-ups: 1 at thread start, 2 after the arrival, 3 and 4 from the retry timer.
    for (std::size_t failure = 2; failure <= 3; ++failure) {
        ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", failure, 15000ms));
        Clock::time_point failed, retried;
        ASSERT_TRUE(LogCapture::TimeOf("McuStartupCB: 0", failure - 1, failed));
        ASSERT_TRUE(WaitFor([&] { return StartupCalls() >= failure + 1; }, 15000ms));
        ASSERT_TRUE(LogCapture::TimeOf("Start up", failure, retried, "McuHandlerWrap"));
        EXPECT_GE(retried - failed, 4900ms);
        EXPECT_LE(retried - failed, 9000ms);
        if (failure == 2) continue;
        // The retry now in flight or the next one finds the MCU openable.
        ASSERT_TRUE(SimHid::SetFaults(path, SimHidFaults{}));
    }

    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitValid(info, macs, 30000ms));
    EXPECT_EQ(LogCapture::Count("McuStartupCB: 1"), 1u);
    EXPECT_EQ(info.ip, "192.168.1.50");
}

TEST_F(NetcomService, RemovalCancelsPendingRetry) {
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", 1, 15000ms));

    auto mcu = std::make_shared<SimMcu>();
    const std::string path = PlugBoard(mcu, false);
    SimHidFaults unopenable;
    unopenable.failOpenRead = true;
    ASSERT_TRUE(SimHid::SetFaults(path, unopenable));
    Notify(path, true);
    ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", 2, 15000ms));
    const std::size_t calls = StartupCalls();

    ASSERT_TRUE(SimHid::Unplug(path));
    EXPECT_EQ(LogCapture::Count("mcu removed", "QXNetcomService"), 1u);
    driventime::Pass(7000ms);  // past the retry that was pending
    EXPECT_EQ(StartupCalls(), calls);
}

// A board-model answer followed by an address equal to the stored one (here: none, after an
// arrival) ends the chain with the update still marked as running. Readers keep the last
// completed picture meanwhile; once the MCU is removed they must not keep it.
TEST_F(NetcomService, RemovalEndsStaleSnapshotOfUnfinishedUpdate) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    const std::string path = PlugBoard(mcu, false);
    QXNetcomService::Instance();
    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitValid(info, macs));

    mcu->SetSilent(SimMcu::kIpAddress, true);
    Notify(path, true);  // the MCU's interface announced again: state reset, chain anew
    ASSERT_TRUE(LogCapture::WaitForCount("ip not change, ignore", 1, 20000ms));
    EXPECT_TRUE(BoardRecord(info, macs));  // the last completed update
    EXPECT_EQ(info.ip, "192.168.1.50");

    ASSERT_TRUE(SimHid::Unplug(path));
    ASSERT_EQ(LogCapture::Count("mcu removed"), 1u);
    EXPECT_FALSE(BoardRecord(info, macs));
    EXPECT_FALSE(info.connected);
    EXPECT_EQ(info.type, -1);
    EXPECT_TRUE(info.ip.empty());
    EXPECT_TRUE(macs.empty());  // the departed board hides no host adapter
}

// ---------------------------------------------------------------------------------------
// Destruction.

TEST_F(NetcomService, DestroyRightAfterCreationNeverHangs) {
    RunWithin(90000ms, "Instance/DestroyInstance pairs", [] {
        for (int i = 0; i < 40; ++i) {
            QXNetcomService::Instance();
            QXNetcomService::DestroyInstance();
        }
    });
    // Once the start-ups those services launched have ended (one still in flight would
    // swallow the next service's own), a service made afterwards works as any other.
    RunWithin(60000ms, "quiesce", [] { Quiesce(); });
    SimHid::Reset();
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    PlugBoard(mcu, false);
    QXNetcomService::Instance();
    NetworkInfo info;
    std::vector<std::string> macs;
    EXPECT_TRUE(WaitValid(info, macs, 30000ms));
}

// The service thread is held inside McuStartup, whose callback then runs on that same thread,
// while DestroyInstance waits for the thread. The callback works on its own, dying service:
// it starts no chain and creates no service that nobody would own. The next Instance() makes
// one that runs its chain.
TEST_F(NetcomService, DestroyWhileServiceThreadRunsStartupCallback) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    PlugBoard(mcu, false);
    QXNetcomService::Instance();
    ASSERT_TRUE(WaitFor(ChainEnded, 15000ms));  // link up
    RunWithin(30000ms, "first DestroyInstance", [] { QXNetcomService::DestroyInstance(); });

    LogCapture::ArmGate("Start up", "McuHandlerWrap");
    QXNetcomService::Instance();  // its thread finds the link up: McuStartupCB at once
    ASSERT_TRUE(LogCapture::WaitGateHeld(10000ms));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        QXNetcomService::DestroyInstance();
        destroyed = true;
    });
    driventime::Pass(200ms);
    EXPECT_FALSE(destroyed.load());  // it waits for the service thread
    LogCapture::OpenGate();
    RunWithin(30000ms, "DestroyInstance during McuStartupCB", [&] { destroyer.join(); });
    EXPECT_TRUE(destroyed.load());

    EXPECT_EQ(LogCapture::Count("McuStartupCB: 1"), 2u);
    driventime::Pass(500ms);
    EXPECT_EQ(StartupCalls(), 2u) << "a service came to life that nobody owns" << ServiceLog();
    EXPECT_EQ(LogCapture::Count("PfnFTypeNotifyCB: 1"), 1u);

    // Once the last chain is older than a refresh period, a new service's start-up runs one.
    driventime::Pass(1600ms);
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("PfnFTypeNotifyCB: 1", 2, 15000ms));
    NetworkInfo info;
    std::vector<std::string> macs;
    EXPECT_TRUE(WaitValid(info, macs));
    EXPECT_EQ(info.ip, "192.168.1.50");
}

// ---------------------------------------------------------------------------------------
// The board picture across re-creations of the service, and answers of ended chains.

// A picture that hides the board's adapter (the MAC list is there) with no board record to
// take its place (not valid).
bool HidesAdapterWithoutRecord(bool valid, const std::vector<std::string>& macs) {
    return !valid && !macs.empty();
}

// Every session's end destroys the service and the next reader makes it anew. The new one
// shows the last completed picture from its first read on, while the chain its start-up runs
// (the board has a new address meanwhile) goes on; then the new picture.
TEST_F(NetcomService, RecreatedServiceKeepsThePictureUntilItsChainCompletes) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    PlugBoard(mcu, false);
    QXNetcomService::Instance();
    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitValid(info, macs));

    SimMcu::Answers moved = WirelessBoard();
    moved.ip = "192.168.1.51";
    mcu->SetAnswers(moved);
    mcu->SetDelay(SimMcu::kMacList, 1000ms);  // the new chain takes a while
    driventime::Pass(1600ms);  // past the refresh period: the new service runs a chain
    RunWithin(30000ms, "DestroyInstance", [] { QXNetcomService::DestroyInstance(); });
    bool firstValid = BoardRecord(info, macs);  // creates the new service
    EXPECT_TRUE(firstValid) << ServiceLog();
    EXPECT_EQ(info.ip, "192.168.1.50");
    EXPECT_EQ(macs, kLowerMacs);
    std::size_t reads = 0, wrong = 0;
    std::string firstWrong;
    const auto end = Clock::now() + 15000ms;
    driventime::Stepper stepper;
    while (LogCapture::CountPrefix("McuRequestMacCB ") < 2 && Clock::now() < end) {
        ++reads;
        const bool valid = BoardRecord(info, macs);
        // The chain may complete between the loop's check and this read: its picture ends
        // the wait.
        if (valid && macs == kLowerMacs && info.ip == "192.168.1.51") break;
        if (!valid || macs != kLowerMacs || info.ip != "192.168.1.50") {
            if (wrong++ == 0)
                firstWrong = std::to_string(reads) + ": valid " + std::to_string(valid) + " ip " +
                             info.ip + " macs " + std::to_string(macs.size()) + " at " +
                             std::to_string(LogCapture::CountPrefix("McuRequestMacCB ")) +
                             " MAC lines";
        }
        stepper.Step();
    }
    ASSERT_TRUE(WaitFor([] { return LogCapture::CountPrefix("McuRequestMacCB ") == 2; }, 15000ms))
        << ServiceLog();
    EXPECT_GT(reads, 10u);
    EXPECT_EQ(wrong, 0u) << "of " << reads << " reads, the first " << firstWrong << ServiceLog();
    EXPECT_TRUE(BoardRecord(info, macs));
    EXPECT_EQ(info.ip, "192.168.1.51");
}

// A chain that began on one service is under way (its MAC request out) when the service is
// destroyed and made anew. The new service's start-up starts no chain of its own: it carries
// the one under way on, whose MAC list completes the picture.
TEST_F(NetcomService, ChainUnderWayWhenTheServiceIsMadeAnewIsCarriedOn) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    mcu->SetDelay(SimMcu::kMacList, 1500ms);
    PlugBoard(mcu, false);
    QXNetcomService::Instance();
    ASSERT_TRUE(WaitFor([&] { return mcu->CountAccepted(SimMcu::kMacList) == 1; }, 15000ms));

    RunWithin(30000ms, "DestroyInstance", [] { QXNetcomService::DestroyInstance(); });
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 1", 2, 15000ms)) << ServiceLog();
    NetworkInfo info;
    std::vector<std::string> macs;
    std::size_t bad = 0;
    const auto end = Clock::now() + 20000ms;
    driventime::Stepper stepper;
    while (LogCapture::CountPrefix("McuRequestMacCB ") == 0 && Clock::now() < end) {
        if (HidesAdapterWithoutRecord(BoardRecord(info, macs), macs)) ++bad;
        stepper.Step();
    }
    EXPECT_EQ(bad, 0u) << ServiceLog();
    ASSERT_TRUE(WaitValid(info, macs)) << ServiceLog();
    EXPECT_EQ(info.ip, "192.168.1.50");
    EXPECT_EQ(macs, kLowerMacs);
    driventime::Pass(2000ms);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kBoardName), 1u) << ServiceLog();
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kMacList), 1u);
    EXPECT_EQ(LogCapture::CountPrefix("McuRequestMacCB "), 1u);
}

// The MAC list of a chain cut by the removal comes after the removal's state reset (here
// it is handed over directly, as the read thread would before the link is shut down): the
// departed board's MAC addresses do not come back.
TEST_F(NetcomService, MacListAfterRemovalDoesNotBringBackTheDepartedBoard) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    mcu->SetSilent(SimMcu::kMacList, true);
    const std::string path = PlugBoard(mcu, false);
    QXNetcomService::Instance();
    ASSERT_TRUE(WaitFor([&] { return mcu->CountAccepted(SimMcu::kMacList) == 1; }, 15000ms));

    ASSERT_TRUE(SimHid::Unplug(path));
    ASSERT_EQ(LogCapture::Count("mcu removed"), 1u);
    const char list[] = "00:1A:2B:3C:4D:5E;AA:BB:CC:DD:EE:FF;";
    McuRequestMacCB(list, static_cast<int>(sizeof(list) - 1), ';');
    NetworkInfo info;
    std::vector<std::string> macs;
    EXPECT_FALSE(BoardRecord(info, macs));
    EXPECT_TRUE(macs.empty());
}

// An MCU arrives and, during its 2000 ms settle time, the last session ends: the service's
// destruction does not wait the pause out, and no start-up follows that would make a
// service nobody owns.
TEST_F(NetcomService, DestroyDuringArrivalPauseReturnsAtOnceAndStartsNothing) {
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", 1, 15000ms));
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    const std::string path = PlugBoard(mcu, /*notify=*/false);
    std::thread arrival([&] { Notify(path, /*arrival=*/true); });
    ASSERT_TRUE(LogCapture::WaitForCount("mcu insert", 1, 10000ms));
    const auto asked = Clock::now();
    RunWithin(10000ms, "DestroyInstance during the arrival pause",
              [] { QXNetcomService::DestroyInstance(); });
    EXPECT_LT(Clock::now() - asked, 1000ms);
    arrival.join();
    driventime::Pass(3000ms);  // past the pause and a start-up it would launch
    EXPECT_EQ(StartupCalls(), 1u) << ServiceLog();
    EXPECT_EQ(StartupResults(), 1u);
}

TEST(NetcomServiceText, IsValidIpText) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"", false},
        {"0.0.0.0", false},
        {"127.0.0.1", false},
        {"abc", false},
        {" 192.168.1.5\n", true},  // tested as 192.168.1.5
        {"999.1.1.1", true},       // not parseable, but neither of the two addresses
        {"192.168.1.50", true},
        {"x127.0.0.1y", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QXNetcomService::IsValidIpText(c.text), c.valid);
    }
}

}  // namespace
