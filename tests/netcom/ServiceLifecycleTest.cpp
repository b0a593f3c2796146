// The netcom service as a host that follows the library's model drives it: one netcom SDK per
// session, the service made with the first session's SDK, destroyed when a session ends and
// made anew by the next refresh of another. The board is plugged, unplugged and replaced
// while no service or two services exist, the desktop refuses the service's window for a
// while, and the service thread ends at once.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/SimNetworkWorld.h"
#include "netcom/NetcomTestSupport.h"
#include "netinfo/QXNetcomSDK.h"
#include "platform/ThreadLaunch.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimNetwork.h"

namespace {

using namespace netcomtest;
using platform::sim::SimDesktop;
using platform::sim::SimHid;
using platform::sim::SimMcu;
using platform::sim::SimNetwork;

using Session = std::unique_ptr<QXNetcomSDK>;

// The host adapter that leads to the board (the board lists its MAC) and its address.
constexpr const char* kBoardAdapterMac = "00:1a:2b:3c:4d:5e";
constexpr const char* kBoardAdapterIp = "192.168.1.10";
constexpr const char* kBoardIp = "192.168.1.50";

bool Shows(const std::list<NetworkInfo>& picture, int type, const std::string& ip) {
    for (const NetworkInfo& record : picture)
        if (record.type == type && record.ip == ip) return true;
    return false;
}
// The board record in the session's picture, in place of the adapter that leads to it.
bool BoardShown(QXNetcomSDK& session) {
    const auto picture = session.GetNetworkInfos();
    return Shows(picture, -1, kBoardIp);
}
// No board record, and the adapter it stood for is back.
bool BoardGone(QXNetcomSDK& session) {
    const auto picture = session.GetNetworkInfos();
    return !Shows(picture, -1, kBoardIp) && Shows(picture, 0, kBoardAdapterIp);
}

// Chains that reached the MAC list. The picture outlives the services, so a test waits for
// a chain of its own before it takes the board as shown.
std::size_t ChainsEnded() {
    return LogCapture::CountPrefix("McuRequestMacCB ");
}

// Threads a test started: on its way out (an assertion failed) the held gate and launch are
// let go and the threads joined, so a failure is reported as such.
struct Joined {
    std::vector<std::thread> threads;
    ~Joined() {
        LogCapture::OpenGate();
        platform::ReleaseHeldLaunch();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
    template <class F>
    void Run(F body) {
        threads.emplace_back(std::move(body));
    }
    void JoinAll() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

class ServiceLifecycle : public NetcomFixture {
protected:
    void SetUp() override {
        NetcomFixture::SetUp();
        SimDesktop::Reset();
        SimNetwork::Reset();
        SimNetwork::SetAdapters(
            {simnet::SimAdapter(1).Mac(kBoardAdapterMac).Ip("192.168.1.10/24")});
    }
    void TearDown() override {
        platform::ReleaseHeldLaunch();
        SimDesktop::Reset();
        NetcomFixture::TearDown();
        SimNetwork::Reset();
    }
    static Session Open() { return std::make_unique<QXNetcomSDK>(true); }
    std::string PlugWorkingBoard(std::shared_ptr<SimMcu>& mcu, bool notify) {
        mcu = std::make_shared<SimMcu>();
        mcu->SetAnswers(WirelessBoard());
        return PlugBoard(mcu, notify);
    }
};

// ---------------------------------------------------------------------------------------
// The board leaves while no service watches. The next service may show the last picture
// while its first chain runs; once that chain has ended without the board's MAC list the
// departed board is never shown again.

struct DepartureCase {
    const char* label;
    bool replaced;          // another board takes the interface
    const char* boardName;  // what the other board answers to the model check
    bool silent;            // the other board answers nothing
    const char* chainEnd;   // how the new service's first chain ends
};

void PrintTo(const DepartureCase& c, std::ostream* os) {
    *os << c.label;
}

class BoardDeparture : public ServiceLifecycle,
                       public ::testing::WithParamInterface<DepartureCase> {};

TEST_P(BoardDeparture, BoardThatLeftWhileNoServiceWatchedIsDroppedWhenTheFirstChainEnds) {
    const DepartureCase& c = GetParam();
    std::shared_ptr<SimMcu> mcu;
    const std::string path = PlugWorkingBoard(mcu, /*notify=*/false);
    {
        Session only = Open();
        ASSERT_TRUE(WaitFor([&] { return ChainsEnded() == 1 && BoardShown(*only); }, 20000ms))
            << ServiceLog();
    }  // the last session ends: no service is left
    ASSERT_TRUE(SimHid::Unplug(path));
    ASSERT_TRUE(LogCapture::WaitForCount("MCU link lost", 1, 10000ms, "McuHandlerWrap"));
    std::shared_ptr<SimMcu> other;
    if (c.replaced) {
        other = std::make_shared<SimMcu>();
        SimMcu::Answers answers = WirelessBoard();
        answers.boardName = c.boardName;
        other->SetAnswers(answers);
        other->SetSilentAll(c.silent);
        PlugBoard(other, /*notify=*/false, "7&5e55e0&0");
    }

    Session next = Open();
    ASSERT_TRUE(LogCapture::WaitForCount(c.chainEnd, 1, 20000ms, "QXNetcomService"))
        << ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return BoardGone(*next); }, 5000ms)) << ServiceLog();
    driventime::Pass(30000ms);
    EXPECT_TRUE(BoardGone(*next)) << ServiceLog();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BoardDeparture,
    ::testing::Values(DepartureCase{"Unplugged", false, "", false, "McuStartupCB: 0"},
                      DepartureCase{"ReplacedByAnotherModel", true, "OTHER", false,
                                    "PfnFTypeNotifyCB: 0"},
                      DepartureCase{"ReplacedByABoardThatAnswersNothing", true, "ZLKM638_1G_320",
                                    true, "PfnFTypeNotifyCB: 0"}),
    [](const ::testing::TestParamInfo<DepartureCase>& info) {
        return std::string(info.param.label);
    });

// ---------------------------------------------------------------------------------------
// A session ends while the service thread is inside the link's shutdown (the MCU was just
// removed); another session's refresh makes a new service, whose start-up must wait until
// the link is down in fact. Had it counted on the use that the shutdown was about to give
// back, the link would stay "up" on a closed device and the board, plugged in again, would
// never be read.
TEST_F(ServiceLifecycle, StartupOfANewServiceWaitsOutTheShutdownOfTheOld) {
    std::shared_ptr<SimMcu> mcu;
    const std::string path = PlugWorkingBoard(mcu, /*notify=*/false);
    Session first = Open();
    Session second = Open();
    ASSERT_TRUE(WaitFor([&] { return ChainsEnded() == 1 && BoardShown(*second); }, 20000ms))
        << ServiceLog();

    // A chain whose board check times out; the loop thread is held in its timeout line, so
    // the shutdown that follows waits for it with the link already marked idle.
    mcu->SetSilent(SimMcu::kBoardName, true);
    LogCapture::ArmGate("Check board timeout", "McuMsgLoop");
    Joined threads;
    threads.Run([&] { Notify(path, /*arrival=*/true); });
    ASSERT_TRUE(LogCapture::WaitForCount("PfnFTypeNotifyCB: 0", 1, 20000ms)) << ServiceLog();
    ASSERT_TRUE(LogCapture::WaitGateHeld(10000ms));

    // The removal notice first, the device gone after it: were the reads to fail first, the
    // link-lost handling would take the service thread into the waiting shutdown before the
    // notice reached its window.
    threads.Run([&] {
        Notify(path, /*arrival=*/false);
        SimHid::Unplug(path, /*notify=*/false);
    });
    ASSERT_TRUE(LogCapture::WaitForCount("mcu removed", 1, 10000ms)) << ServiceLog();
    threads.Run([&] { first.reset(); });
    // Thread start, the announcement, and the new service's thread.
    ASSERT_TRUE(WaitFor([] { return StartupCalls() == 3; }, 10000ms)) << ServiceLog();
    driventime::Pass(1000ms);  // a start-up that did not wait would have reported by now
    LogCapture::OpenGate();
    RunWithin(30000ms, "shutdown and the first session's end", [&] { threads.JoinAll(); });

    mcu->SetSilent(SimMcu::kBoardName, false);
    PlugBoard(mcu, /*notify=*/true);
    EXPECT_TRUE(WaitFor([&] { return BoardShown(*second); }, 30000ms)) << ServiceLog();
}

// Two services alive (the old one on its way out): a removal that only the old one's window
// hears voids what the new one found out from the board, too.
TEST_F(ServiceLifecycle, RemovalHeardOnlyByTheOldServiceIsNotUndoneByTheNewOne) {
    std::shared_ptr<SimMcu> mcu;
    const std::string path = PlugWorkingBoard(mcu, /*notify=*/false);
    Session first = Open();
    Session second = Open();
    ASSERT_TRUE(WaitFor([&] { return ChainsEnded() == 1 && BoardShown(*second); }, 20000ms))
        << ServiceLog();

    // Past the refresh period, so that the next service's start-up runs a chain of its own.
    driventime::Pass(1600ms);
    // The old service's window takes the removal notice and is held before acting on it.
    LogCapture::ArmGate("mcu removed", "QXNetcomService");
    Joined threads;
    threads.Run([&] { Notify(path, /*arrival=*/false); });
    ASSERT_TRUE(LogCapture::WaitGateHeld(10000ms));
    threads.Run([&] { first.reset(); });
    // The second session's refresh makes a new service; its chain runs on the link, which
    // is still up, and confirms the board's address.
    ASSERT_TRUE(LogCapture::WaitForCount("ip not change, ignore", 1, 20000ms)) << ServiceLog();
    LogCapture::OpenGate();
    RunWithin(30000ms, "removal and the first session's end", [&] { threads.JoinAll(); });

    EXPECT_TRUE(WaitFor([&] { return BoardGone(*second); }, 5000ms)) << ServiceLog();
    driventime::Pass(5000ms);
    EXPECT_TRUE(BoardGone(*second)) << ServiceLog();
}

// ---------------------------------------------------------------------------------------
// Session churn: sessions that come and go as fast as the host can make them (each end
// destroys the service, each refresh of another session makes one) beside a steady session.
// The board sees one chain per refresh period at most, the MCU loop's queue never overflows,
// and the steady session's picture carries the board record throughout.
TEST_F(ServiceLifecycle, SessionChurnKeepsTheBoardToOneChainPerRefreshPeriod) {
    std::shared_ptr<SimMcu> mcu;
    PlugWorkingBoard(mcu, /*notify=*/false);
    Session steady = Open();
    ASSERT_TRUE(WaitFor([&] { return ChainsEnded() == 1 && BoardShown(*steady); }, 20000ms))
        << ServiceLog();
    const std::size_t checksBefore = mcu->CountAccepted(SimMcu::kBoardName);
    const DWORD start = GetTickCount();

    std::atomic<bool> stop{false};
    std::atomic<int> sessions{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&] {
            while (!stop.load()) {
                Session churn = Open();
                churn.reset();
                QXNetcomService::Instance();  // another session's refresh
                ++sessions;
            }
        });
    }
    std::size_t samples = 0, withoutBoard = 0;
    const auto end = Clock::now() + 3000ms;
    while (Clock::now() < end) {
        ++samples;
        if (!BoardShown(*steady)) ++withoutBoard;
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    for (std::thread& host : hosts) host.join();
    const DWORD elapsed = GetTickCount() - start;

    const std::size_t checks = mcu->CountAccepted(SimMcu::kBoardName) - checksBefore;
    EXPECT_GT(sessions.load(), 200);
    EXPECT_LE(checks, elapsed / 1500 + 1)
        << sessions.load() << " sessions in " << elapsed << " ms" << ServiceLog();
    EXPECT_EQ(LogCapture::CountPrefix("PostThreadMessageW failed"), 0u);
    EXPECT_EQ(withoutBoard, 0u) << "of " << samples << " samples";
}

// ---------------------------------------------------------------------------------------
// The service thread and its window.

// A service thread that ran and ended before its creator looked (its window closed at once)
// was launched all the same: that service is the instance, and no call makes another.
TEST_F(ServiceLifecycle, ServiceThreadThatEndedAtOnceIsNotTakenForAFailedLaunch) {
    platform::HoldNextLaunch("netcom service");
    std::shared_ptr<QXNetcomService> created;
    Joined creator;
    creator.Run([&] { created = QXNetcomService::Instance(); });
    ASSERT_TRUE(platform::WaitLaunchHeld(10000));
    HWND window = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        window = FindWindowW(L"QXNetcomSertviceWndClass", nullptr);
        return window != nullptr;
    }));
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(window); }));
    driventime::Pass(100ms);  // the thread leaves its loop
    platform::ReleaseHeldLaunch();
    creator.JoinAll();

    ASSERT_TRUE(created);
    EXPECT_EQ(QXNetcomService::Instance(), created);
    EXPECT_EQ(QXNetcomService::Instance(), created);
    EXPECT_EQ(LogCapture::CountPrefix("cannot create the netcom service thread"), 0u);
    EXPECT_EQ(StartupCalls(), 1u);  // one thread ran, once
}

// The desktop refuses the service's window for a while (as at boot): the service tries
// again every 5000 ms, logs the stretch once, and reads the board once the window exists.
TEST_F(ServiceLifecycle, WindowRefusedAtFirstIsTriedAgainEvery5000msUntilItExists) {
    std::shared_ptr<SimMcu> mcu;
    PlugWorkingBoard(mcu, /*notify=*/false);
    SimDesktop::FailWindowCreation(3);
    Session session = Open();
    ASSERT_TRUE(WaitFor([&] { return ChainsEnded() == 1 && BoardShown(*session); }, 30000ms))
        << ServiceLog();

    EXPECT_EQ(SimDesktop::RefusedWindowCreations(), 3);
    EXPECT_EQ(LogCapture::Count("CreateWindowExW failed: 5; tried again every 5000 ms"), 1u);
    EXPECT_EQ(LogCapture::Count("message window created after 3 failed attempts"), 1u);
    Clock::time_point refused{}, started{};
    ASSERT_TRUE(
        LogCapture::TimeOf("CreateWindowExW failed: 5; tried again every 5000 ms", 0, refused));
    ASSERT_TRUE(LogCapture::TimeOf("Start up", 0, started, "McuHandlerWrap"));
    EXPECT_GE(started - refused, 14900ms);
    EXPECT_EQ(StartupCalls(), 1u);
}

// Ending the session while the window is still refused neither hangs nor waits out the
// retry period, and starts nothing.
TEST_F(ServiceLifecycle, SessionEndingWhileTheWindowIsRefusedEndsTheServiceAtOnce) {
    SimDesktop::FailWindowCreation(-1);
    Session session = Open();
    ASSERT_TRUE(WaitFor([] { return SimDesktop::RefusedWindowCreations() >= 2; }, 15000ms));
    const auto asked = Clock::now();
    RunWithin(10000ms, "the session's end", [&] { session.reset(); });
    EXPECT_LT(Clock::now() - asked, 1000ms);
    EXPECT_EQ(StartupCalls(), 0u);
}

}  // namespace
