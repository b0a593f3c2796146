// The MCU message loop and the start-up thread on the simulated HID system and MCU.
// Requests are posted straight to the loop with a 1-second timeout (the wrapper's 5 s is
// exercised by the wrapper tests); the reporters record and cancel their code's timer, as
// the wrapper's reporters do.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "McuTestUtil.h"
#include "Recorder.h"
#include "mcu/McuHandler.h"
#include "mcu/McuMsgLoop.h"

namespace {

using mcutest::LogCapture;
using mcutest::Rec;
using mcutest::Recorder;
using mcutest::Report;
using mcutest::SimHid;
using mcutest::SimMcu;
using mcutest::WaitFor;

std::atomic<McuMsgLoop*> gLoop{nullptr};

template <int Code>
void CancelOwnTimer() {
    if (McuMsgLoop* loop = gLoop.load()) loop->CancelTimer(Code);
}
void BoardReporter(bool v) {
    CancelOwnTimer<0>();
    Rec<0>::Bool(v);
}
void IpReporter(const char* t, int n) {
    CancelOwnTimer<1>();
    Rec<0>::Text(t, n);
}
void SsidReporter(const char* t, int n) {
    CancelOwnTimer<2>();
    Rec<0>::Text2(t, n);
}
void MacReporter(const char* t, int n, char d) {
    CancelOwnTimer<3>();
    Rec<0>::List(t, n, d);
}
void TypeReporter(int v) {
    CancelOwnTimer<10>();
    Rec<0>::Code(v);
}
void StateReporter(int v) {
    CancelOwnTimer<11>();
    Rec<0>::Code2(v);
}

// The reporters this test's loops are given, as the wrapper gives its own.
McuReporters TestReporters() {
    McuReporters r;
    r.checkBoard = &BoardReporter;
    r.ip = &IpReporter;
    r.ssid = &SsidReporter;
    r.mac = &MacReporter;
    r.netType = &TypeReporter;
    r.netState = &StateReporter;
    return r;
}

// A responder that holds the writing thread (the loop thread) until released, then lets
// the MCU answer.
class GateResponder : public platform::sim::HidResponder {
public:
    explicit GateResponder(std::shared_ptr<SimMcu> mcu) : mcu_(std::move(mcu)) {}
    void Close() {
        std::lock_guard<std::mutex> g(mutex_);
        open_ = false;
    }
    void Open() {
        std::lock_guard<std::mutex> g(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    int Waiting() {
        std::lock_guard<std::mutex> g(mutex_);
        return waiting_;
    }
    void OnWrite(const std::string& path, const Report& report,
                 platform::sim::ReportSink& sink) override {
        {
            std::unique_lock<std::mutex> g(mutex_);
            ++waiting_;
            cv_.wait(g, [&] { return open_; });
            --waiting_;
        }
        mcu_->OnWrite(path, report, sink);
    }

private:
    std::shared_ptr<SimMcu> mcu_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int waiting_ = 0;
};

class McuMsgLoopTest : public mcutest::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        platform::DriveClock();  // the timeouts pass on driven time
        Recorder::Get().ClearAll();
        McuHandler::ResetMacList();
    }
    void TearDown() override {
        // The read thread goes first: a late answer's reporter may still reach the loop.
        McuHandlerState& s = McuHandler::Instance()->State();
        {
            QX::MutexLock g(s.lock);
            s.useCount = 0;
            s.mcu.Stop();
        }
        gLoop = nullptr;
        loop.reset();
        SimTest::TearDown();
    }
    // Plugs the 638 board answering through `responder` and starts the link.
    void StartLink(std::shared_ptr<platform::sim::HidResponder> responder) {
        auto paths =
            SimHid::PlugComposite(0x3B9E, 0x0F15, "1a2b3c4d", {{0, 0, responder}, {1, 0, nullptr}});
        ASSERT_EQ(paths.size(), 2u);
        path = paths[0];
        ASSERT_TRUE(RunStartup());
    }
    static bool RunStartup() {
        static std::atomic<int> result;
        result = -1;
        McuStartupThread startup;
        startup.SetResultCallback([](bool ok) { result = ok ? 1 : 0; });
        startup.Start();
        EXPECT_TRUE(WaitFor([] { return result.load() != -1; }));
        startup.Stop();
        return result.load() == 1;
    }
    void StartLoop() {
        loop = std::make_unique<McuMsgLoop>(TestReporters());
        gLoop = loop.get();
        loop->Start();
        ASSERT_TRUE(loop->IsRunning());
        ASSERT_NE(loop->LoopThreadId(), 0u);
    }
    template <class Fn>
    bool Post(int code, Fn reporter, LPARAM seconds = 1) {
        return PostThreadMessageW(loop->LoopThreadId(), kMcuRequestMessage + code,
                                  reinterpret_cast<WPARAM>(reporter), seconds) != FALSE;
    }
    static std::size_t Count(const char* name) { return Recorder::Get().Count(name); }
    // One request of each of the six kinds, each to its own reporter; returns once every
    // reporter has been called.
    void PostEveryRequestAndWaitForReports() {
        ASSERT_TRUE(Post(kMcuCheckBoard, &BoardReporter));
        ASSERT_TRUE(Post(kMcuRequestIp, &IpReporter));
        ASSERT_TRUE(Post(kMcuRequestSsid, &SsidReporter));
        ASSERT_TRUE(Post(kMcuRequestMac, &MacReporter));
        ASSERT_TRUE(Post(kMcuRequestNetworkType, &TypeReporter));
        ASSERT_TRUE(Post(kMcuRequestNetworkState, &StateReporter));
        ASSERT_TRUE(WaitFor([] {
            return Count("bool0") && Count("text0") && Count("text2_0") && Count("list0") &&
                   Count("code0") && Count("code2_0");
        }));
    }

    std::unique_ptr<McuMsgLoop> loop;
    std::string path;
};

TEST_F(McuMsgLoopTest, AnsweredRequestsReportOnceAndNeverTimeOut) {
    auto mcu = std::make_shared<SimMcu>();
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    LogCapture logs;
    ASSERT_NO_FATAL_FAILURE(PostEveryRequestAndWaitForReports());
    // Past every timeout: nothing more arrives.
    driventime::Pass(std::chrono::milliseconds(2500));
    for (const char* name : {"bool0", "text0", "text2_0", "list0", "code0", "code2_0"})
        EXPECT_EQ(Count(name), 1u) << name;
    EXPECT_TRUE(Recorder::Get().Calls("bool0")[0].flag);
    EXPECT_EQ(Recorder::Get().Calls("text0")[0].text, "192.168.1.50");
    EXPECT_EQ(Recorder::Get().Calls("text2_0")[0].text, "BoardNet");
    EXPECT_EQ(Recorder::Get().Calls("list0")[0].text, "00-11-22-33-44-55;");
    EXPECT_EQ(Recorder::Get().Calls("code0")[0].code, 0);
    EXPECT_EQ(Recorder::Get().Calls("code2_0")[0].code, 1);
    EXPECT_TRUE(logs.Texts("gTimeout").empty());

    // The six requests went out in the interface's prefixed form, in order.
    const std::uint8_t subs[] = {0x0C, 0x10, 0x16, 0x1C, 0x06, 0x08};
    auto written = SimHid::WrittenReports(path);
    ASSERT_EQ(written.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const std::uint8_t head[] = {0xFC, 0xA5, 0x05, 0x3B, 0x00, 0xFB, 0x34, subs[i], 0, 0};
        EXPECT_EQ(Report(written[i].begin(), written[i].begin() + 10), Report(head, head + 10));
    }
}

TEST_F(McuMsgLoopTest, TimeoutsReportTheirValues) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilentAll(true);
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    LogCapture logs;
    ASSERT_NO_FATAL_FAILURE(PostEveryRequestAndWaitForReports());
    driventime::Pass(std::chrono::milliseconds(1500));  // a second firing?

    auto board = Recorder::Get().Calls("bool0");
    ASSERT_EQ(board.size(), 1u);
    EXPECT_FALSE(board[0].flag);
    for (const char* name : {"text0", "text2_0"}) {
        auto calls = Recorder::Get().Calls(name);
        ASSERT_EQ(calls.size(), 1u) << name;
        EXPECT_TRUE(calls[0].nullText) << name;
        EXPECT_EQ(calls[0].length, 0) << name;
    }
    auto mac = Recorder::Get().Calls("list0");
    ASSERT_EQ(mac.size(), 1u);
    EXPECT_TRUE(mac[0].nullText);
    EXPECT_EQ(mac[0].length, 0);
    EXPECT_EQ(mac[0].delimiter, ';');
    for (const char* name : {"code0", "code2_0"}) {
        auto calls = Recorder::Get().Calls(name);
        ASSERT_EQ(calls.size(), 1u) << name;
        EXPECT_EQ(calls[0].code, -1) << name;
    }
    auto lines = logs.Entries();
    std::vector<std::string> timeoutLines;
    for (const auto& e : lines)
        if (e.function == "gTimeout") {
            EXPECT_EQ(e.unit, "McuMsgLoop");
            EXPECT_EQ(e.level, 2);
            timeoutLines.push_back(e.text);
        }
    EXPECT_EQ(timeoutLines,
              (std::vector<std::string>{"Check board timeout", "Request ssid timeout"}));
}

TEST_F(McuMsgLoopTest, BoardRequestWithoutDevicePrintsAndTimesOut) {
    ASSERT_NO_FATAL_FAILURE(StartLoop());  // the link was never started: no device is open
    LogCapture logs;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Post(kMcuCheckBoard, &BoardReporter));
    ASSERT_TRUE(Post(kMcuRequestIp, &IpReporter));  // nothing printed for the others
    bool reported = WaitFor([] { return Count("bool0") == 1 && Count("text0") == 1; });
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reported);
    EXPECT_EQ(out, "Send mcu command failed\n");
    EXPECT_FALSE(Recorder::Get().Calls("bool0")[0].flag);
    EXPECT_EQ(logs.Count("gTimeout", "Check board timeout"), 1u);
}

TEST_F(McuMsgLoopTest, TimeoutAfterAnAnsweredRequestReportsTheRightCode) {
    // The IP request is answered and its timer cancelled; the MAC request that follows
    // times out. Whatever id its timer gets, the timeout is the MAC request's.
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilent(SimMcu::kMacList, true);
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(Post(kMcuRequestIp, &IpReporter));
    ASSERT_TRUE(WaitFor([] { return Count("text0") == 1; }));
    ASSERT_TRUE(Post(kMcuRequestMac, &MacReporter));
    ASSERT_TRUE(WaitFor([] { return Count("list0") == 1; }));
    driventime::Pass(std::chrono::milliseconds(300));
    auto ip = Recorder::Get().Calls("text0");
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_EQ(ip[0].text, "192.168.1.50");
    auto mac = Recorder::Get().Calls("list0");
    ASSERT_EQ(mac.size(), 1u);
    EXPECT_TRUE(mac[0].nullText);
    EXPECT_EQ(mac[0].delimiter, ';');
}

TEST_F(McuMsgLoopTest, CancelWinsOverATimerAlreadyDue) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilentAll(true);
    auto gate = std::make_shared<GateResponder>(mcu);
    ASSERT_NO_FATAL_FAILURE(StartLink(gate));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    gate->Close();
    // The loop arms the IP timer, then blocks in the write; the timer falls due meanwhile.
    ASSERT_TRUE(Post(kMcuRequestIp, &IpReporter));
    ASSERT_TRUE(WaitFor([&] { return gate->Waiting() == 1; }));
    driventime::Pass(std::chrono::milliseconds(1500));
    loop->CancelTimer(kMcuRequestIp);  // as the answer's reporter does on the read thread
    gate->Open();
    driventime::Pass(std::chrono::milliseconds(1500));
    EXPECT_EQ(Count("text0"), 0u);
}

// Answers cancel the IP request from another thread at any moment, as fast as they can,
// while IP and network-name requests with the shortest timeout come one after the other.
// However a cancel falls between the loop's steps, no stale timer reports: every name
// request times out exactly once, as itself, and no IP timeout is reported for a request
// whose cancel won.
TEST_F(McuMsgLoopTest, CancelsHammeredFromAnotherThreadNeverLeaveAStaleTimerBehind) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilentAll(true);
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    std::atomic<bool> stop{false};
    std::thread hammer([&] {
        while (!stop.load()) loop->CancelTimer(kMcuRequestIp);
    });
    constexpr int kRounds = 60;
    bool allReported = true;
    for (int round = 0; round < kRounds && allReported; ++round) {
        // A timeout of 0 s: the shortest timer there is (10 ms).
        ASSERT_TRUE(Post(kMcuRequestIp, &IpReporter, 0));
        ASSERT_TRUE(Post(kMcuRequestSsid, &SsidReporter, 0));
        allReported =
            WaitFor([&] { return Count("text2_0") == static_cast<std::size_t>(round + 1); });
    }
    stop = true;
    hammer.join();
    driventime::Pass(std::chrono::milliseconds(200));
    EXPECT_TRUE(allReported) << "a name request's timeout went astray";
    EXPECT_EQ(Count("text2_0"), static_cast<std::size_t>(kRounds));
    EXPECT_LE(Count("text0"), static_cast<std::size_t>(kRounds));
}

TEST_F(McuMsgLoopTest, SecondRequestOfAKindReplacesTheFirst) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilentAll(true);
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(Post(kMcuRequestNetworkType, &TypeReporter, 2));
    ASSERT_TRUE(Post(kMcuRequestNetworkType, &TypeReporter, 1));
    ASSERT_TRUE(WaitFor([] { return Count("code0") == 1; }));
    driventime::Pass(std::chrono::milliseconds(2500));
    EXPECT_EQ(Count("code0"), 1u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kNetworkType), 2u);
}

TEST_F(McuMsgLoopTest, QuitLeavesLaterRequestsUnhandled) {
    auto mcu = std::make_shared<SimMcu>();
    auto gate = std::make_shared<GateResponder>(mcu);
    ASSERT_NO_FATAL_FAILURE(StartLink(gate));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    gate->Close();
    ASSERT_TRUE(Post(kMcuRequestIp, &IpReporter, 60));
    ASSERT_TRUE(WaitFor([&] { return gate->Waiting() == 1; }));
    ASSERT_TRUE(PostThreadMessageW(loop->LoopThreadId(), kMcuQuitMessage, 0, 0));
    ASSERT_TRUE(Post(kMcuRequestSsid, &SsidReporter, 60));
    gate->Open();
    ASSERT_TRUE(WaitFor([&] { return !loop->IsRunning(); }));
    EXPECT_EQ(loop->LoopThreadId(), 0u);
    loop->Stop();
    EXPECT_EQ(SimHid::WrittenReports(path).size(), 1u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kNetworkName), 0u);
}

TEST_F(McuMsgLoopTest, StopEndsTheLoopAndItsTimers) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilentAll(true);
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_TRUE(Post(kMcuRequestMac, &MacReporter, 1));
    ASSERT_TRUE(WaitFor([&] { return mcu->CountAccepted(SimMcu::kMacList) == 1; }));
    loop->Stop();
    EXPECT_FALSE(loop->IsRunning());
    // A new loop's timer may get any id, a freed one too; the stopped loop's MAC request
    // must not claim it.
    loop = std::make_unique<McuMsgLoop>(TestReporters());
    gLoop = loop.get();
    loop->Start();
    ASSERT_TRUE(Post(kMcuRequestNetworkState, &StateReporter, 1));
    ASSERT_TRUE(WaitFor([] { return Count("code2_0") == 1; }));
    driventime::Pass(std::chrono::milliseconds(300));
    EXPECT_EQ(Count("list0"), 0u);
}

TEST_F(McuMsgLoopTest, RequestsPostedRightAfterStartAreHandled) {
    auto mcu = std::make_shared<SimMcu>();
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    for (int i = 0; i < 10; ++i) {
        McuMsgLoop fresh(TestReporters());
        gLoop = &fresh;
        fresh.Start();
        ASSERT_TRUE(PostThreadMessageW(fresh.LoopThreadId(), kMcuRequestMessage + kMcuRequestIp,
                                       reinterpret_cast<WPARAM>(&IpReporter), 1))
            << "round " << i;
        ASSERT_TRUE(WaitFor([&] { return Count("text0") == static_cast<std::size_t>(i + 1); }));
        fresh.Stop();
        gLoop = nullptr;
    }
}

// Any process may post to the loop thread: a request message whose WPARAM is not the
// reporter of its code is ignored with a line, its address never called, nothing written.
void ForeignFunction(bool) {
    Rec<1>::Bool(true);
}

TEST_F(McuMsgLoopTest, RequestWithAnotherReporterIsIgnoredAndNeverCalled) {
    auto mcu = std::make_shared<SimMcu>();
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    LogCapture logs;
    struct Case {
        const char* label;
        int code;
        WPARAM reporter;
    };
    const Case cases[] = {
        {"a function of another kind", kMcuCheckBoard, reinterpret_cast<WPARAM>(&IpReporter)},
        {"an address of the sender's choosing", kMcuCheckBoard,
         reinterpret_cast<WPARAM>(&ForeignFunction)},
        {"no address", kMcuRequestMac, 0},
        {"an arbitrary number", kMcuRequestNetworkState, 0x41414141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(
            PostThreadMessageW(loop->LoopThreadId(), kMcuRequestMessage + c.code, c.reporter, 1));
    }
    // A genuine request behind them is handled as usual.
    ASSERT_TRUE(Post(kMcuRequestIp, &IpReporter));
    ASSERT_TRUE(WaitFor([] { return Count("text0") == 1; }));
    driventime::Pass(std::chrono::milliseconds(1500));  // past the forged requests' timeouts
    EXPECT_EQ(Count("bool1"), 0u);
    EXPECT_EQ(Count("bool0") + Count("list0") + Count("code2_0"), 0u);
    EXPECT_EQ(SimHid::WrittenReports(path).size(), 1u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kIpAddress), 1u);
    // Logged at the 1st, 2nd and 4th of them.
    auto lines = logs.Texts("McuMsgLoop::HandleRequest");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "request message 1026 ignored: its reporter is not the link's (1 so far)");
    EXPECT_EQ(lines[2], "request message 1037 ignored: its reporter is not the link's (4 so far)");
}

TEST_F(McuMsgLoopTest, StartupThreadCountsUsesAndStartsOnce) {
    auto mcu = std::make_shared<SimMcu>();
    ASSERT_NO_FATAL_FAILURE(StartLink(mcu));
    McuHandlerState& s = McuHandler::Instance()->State();
    {
        QX::MutexLock g(s.lock);
        EXPECT_EQ(s.useCount, 1u);
    }
    LogCapture logs;
    EXPECT_TRUE(RunStartup());
    {
        QX::MutexLock g(s.lock);
        EXPECT_EQ(s.useCount, 2u);
    }
    EXPECT_TRUE(logs.Texts("McuManager::Start").empty());  // the device was not touched
}

TEST_F(McuMsgLoopTest, StartupWithoutMcuReportsFalse) {
    EXPECT_FALSE(RunStartup());
    McuHandlerState& s = McuHandler::Instance()->State();
    QX::MutexLock g(s.lock);
    EXPECT_EQ(s.useCount, 0u);
}

TEST_F(McuMsgLoopTest, StartupWithoutCallbackStillStarts) {
    auto paths = SimHid::PlugComposite(0x3B9E, 0x0F15, "1a2b3c4d", {{0, 0, nullptr}});
    McuStartupThread startup;
    startup.Start();
    McuHandlerState& s = McuHandler::Instance()->State();
    ASSERT_TRUE(WaitFor([&] {
        QX::MutexLock g(s.lock);
        return s.useCount == 1;
    }));
    startup.Stop();
    EXPECT_EQ(SimHid::OpenCount(paths[0]), 2u);
}

}  // namespace
