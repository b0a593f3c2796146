// The wrapper API over the whole link on the simulated HID system and MCU: start-up, the
// request chain, timeouts at 5 s of the driven clock, the state table, the slots, unplugging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "McuTestUtil.h"
#include "Recorder.h"
#include "mcu/McuHandler.h"
#include "netcom/McuHandlerWrap.h"
#include "platform/ThreadLaunch.h"

namespace {

using mcutest::Call;
using mcutest::LogCapture;
using mcutest::Rec;
using mcutest::Recorder;
using mcutest::SimHid;
using mcutest::SimMcu;
using mcutest::WaitFor;

// Start-up results with the thread that heard them.
struct StartupCall {
    bool ok;
    std::thread::id thread;
};
std::mutex gStartupMutex;
std::vector<StartupCall> gStartupA, gStartupB;

void StartupA(bool ok) {
    std::lock_guard<std::mutex> g(gStartupMutex);
    gStartupA.push_back({ok, std::this_thread::get_id()});
}
void StartupB(bool ok) {
    std::lock_guard<std::mutex> g(gStartupMutex);
    gStartupB.push_back({ok, std::this_thread::get_id()});
}
std::vector<StartupCall> CallsOf(std::vector<StartupCall>& calls) {
    std::lock_guard<std::mutex> g(gStartupMutex);
    return calls;
}

// The request chain of the netcom service, in miniature: each answer issues the next.
void ChainMac(const char* t, int n, char d) {
    Rec<9>::List(t, n, d);
}
void ChainSsid(const char* t, int n) {
    Rec<9>::Text2(t, n);
    McuRequestMac(&ChainMac);
}
void ChainType(int v) {
    Rec<9>::Code(v);
    McuRequestSsid(&ChainSsid);
}
void ChainState(int v) {
    Rec<9>::Code2(v);
    McuRequestNetworkType(&ChainType);
}
void ChainIp(const char* t, int n) {
    Rec<9>::Text(t, n);
    McuRequestNetworkState(&ChainState);
}
void ChainBoard(bool v) {
    Rec<9>::Bool(v);
    McuRequestIp(&ChainIp);
}
void ChainStartup(bool ok) {
    StartupA(ok);
    if (ok) McuCheckBoard(&ChainBoard);
}

bool EndsInTime(std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work, done] {
        work();
        done->store(true);
    }).detach();
    return WaitFor([&] { return done->load(); });
}

class McuHandlerWrapTest : public mcutest::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        platform::DriveClock();  // the 5 s timeouts pass on driven time
        Recorder::Get().ClearAll();
        McuHandler::ResetMacList();
        std::lock_guard<std::mutex> g(gStartupMutex);
        gStartupA.clear();
        gStartupB.clear();
    }
    void TearDown() override {
        McuShutdown();
        McuHandlerState& s = McuHandler::Instance()->State();
        {
            QX::MutexLock g(s.lock);
            s.useCount = 0;
            s.mcu.Stop();
        }
        SimTest::TearDown();
    }
    // Starts the link and waits for its result.
    bool StartUp() {
        std::size_t before = CallsOf(gStartupA).size();
        McuStartup(&StartupA);
        EXPECT_TRUE(WaitFor([&] { return CallsOf(gStartupA).size() == before + 1; }));
        auto calls = CallsOf(gStartupA);
        return calls.size() == before + 1 && calls.back().ok;
    }
    static std::size_t Count(const char* name) { return Recorder::Get().Count(name); }
    static std::uint32_t UseCount() {
        McuHandlerState& s = McuHandler::Instance()->State();
        QX::MutexLock g(s.lock);
        return s.useCount;
    }
};

// A thread of the link that the system refuses fails that start-up with a line saying which;
// nothing is left half-started, and the next start-up works.
TEST_F(McuHandlerWrapTest, ThreadThatCannotBeCreatedFailsTheStartupAlone) {
    struct Case {
        const char* thread;
        const char* function;
        const char* line;
    };
    const Case cases[] = {
        {"MCU message loop", "McuStartup",
         "start-up failed: cannot create the MCU message loop thread: Resource temporarily "
         "unavailable"},
        {"MCU start-up", "McuStartup",
         "start-up failed: cannot create the MCU start-up thread: Resource temporarily "
         "unavailable"},
        {"MCU read", "McuManager::Start",
         "cannot create the MCU read thread: Resource temporarily unavailable; the device is "
         "closed again"},
    };
    auto mcu = std::make_shared<SimMcu>();
    Plug638(mcu);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        LogCapture logs;
        platform::FailThreadLaunches(c.thread, 1);
        EXPECT_FALSE(StartUp());
        EXPECT_EQ(logs.Count(c.function, c.line), 1u);
        EXPECT_EQ(UseCount(), 0u);
        EXPECT_TRUE(StartUp());
        EXPECT_EQ(UseCount(), 1u);
        McuShutdown();
        EXPECT_EQ(UseCount(), 0u);
    }
    platform::ResetThreadLaunchFailures();
}

TEST_F(McuHandlerWrapTest, WholeChainReachesEachCallbackExactlyOnce) {
    auto mcu = std::make_shared<SimMcu>();
    SimMcu::Answers answers;
    answers.networkState = 3;
    answers.networkType = 1;
    answers.networkName = "Lobby";
    answers.macs = {"00-11-22-33-44-55", "66-77-88-99-aa-bb", "cc-dd-ee-ff-00-11"};
    mcu->SetAnswers(answers);
    std::string path = Plug638(mcu);
    LogCapture logs;

    McuStartup(&ChainStartup);
    ASSERT_TRUE(WaitFor([] { return Count("list9") == 1; }));
    // Past every request's 5 s timeout: no timeout follows an answer.
    driventime::Pass(std::chrono::milliseconds(5500));

    auto startup = CallsOf(gStartupA);
    ASSERT_EQ(startup.size(), 1u);
    EXPECT_TRUE(startup[0].ok);
    EXPECT_NE(startup[0].thread, std::this_thread::get_id());
    for (const char* name : {"bool9", "text9", "code2_9", "code9", "text2_9", "list9"})
        EXPECT_EQ(Count(name), 1u) << name;
    EXPECT_TRUE(Recorder::Get().Calls("bool9")[0].flag);
    EXPECT_EQ(Recorder::Get().Calls("text9")[0].text, "192.168.1.50");
    EXPECT_EQ(Recorder::Get().Calls("code2_9")[0].code, 3);
    EXPECT_EQ(Recorder::Get().Calls("code9")[0].code, 1);
    EXPECT_EQ(Recorder::Get().Calls("text2_9")[0].text, "Lobby");
    Call mac = Recorder::Get().Calls("list9")[0];
    EXPECT_EQ(mac.text, "00-11-22-33-44-55;66-77-88-99-aa-bb;cc-dd-ee-ff-00-11;");
    EXPECT_EQ(mac.delimiter, ';');
    EXPECT_TRUE(logs.Texts("gTimeout").empty());
    EXPECT_EQ(logs.Count("McuStartup", "Start up"), 1u);
    EXPECT_EQ(mcu->Requests().size(), 6u);
    EXPECT_EQ(UseCount(), 1u);
}

TEST_F(McuHandlerWrapTest, TimeoutsAfterTheRealFiveSecondsReportTheTableValues) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilentAll(true);
    Plug638(mcu);
    ASSERT_TRUE(StartUp());
    LogCapture logs;
    const auto begin = platform::ClockNow();
    McuCheckBoard(&Rec<1>::Bool);
    McuRequestIp(&Rec<1>::Text);
    McuRequestSsid(&Rec<1>::Text2);
    McuRequestMac(&Rec<1>::List);
    McuRequestNetworkType(&Rec<1>::Code);
    McuRequestNetworkState(&Rec<1>::Code2);
    ASSERT_TRUE(WaitFor([] {
        return Count("bool1") && Count("text1") && Count("text2_1") && Count("list1") &&
               Count("code1") && Count("code2_1");
    }));
    EXPECT_GE(platform::ClockNow() - begin, std::chrono::milliseconds(4900));

    EXPECT_FALSE(Recorder::Get().Calls("bool1")[0].flag);
    for (const char* name : {"text1", "text2_1"}) {
        Call c = Recorder::Get().Calls(name)[0];
        EXPECT_TRUE(c.nullText) << name;
        EXPECT_EQ(c.length, 0) << name;
    }
    Call mac = Recorder::Get().Calls("list1")[0];
    EXPECT_TRUE(mac.nullText);
    EXPECT_EQ(mac.length, 0);
    EXPECT_EQ(mac.delimiter, ';');
    EXPECT_EQ(Recorder::Get().Calls("code1")[0].code, -1);
    EXPECT_EQ(Recorder::Get().Calls("code2_1")[0].code, -1);
    EXPECT_EQ(logs.Count("gTimeout", "Check board timeout"), 1u);
    EXPECT_EQ(logs.Count("gTimeout", "Request ssid timeout"), 1u);
    driventime::Pass(std::chrono::milliseconds(300));
    for (const char* name : {"bool1", "text1", "text2_1", "list1", "code1", "code2_1"})
        EXPECT_EQ(Count(name), 1u) << name;
}

TEST_F(McuHandlerWrapTest, StartupWhileUpAnswersAtOnceOnTheCallersThread) {
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    ASSERT_TRUE(StartUp());
    const std::size_t written = SimHid::WrittenReports(path).size();
    McuStartup(&StartupB);
    auto calls = CallsOf(gStartupB);
    ASSERT_EQ(calls.size(), 1u);  // before McuStartup returned
    EXPECT_TRUE(calls[0].ok);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(SimHid::WrittenReports(path).size(), written);
    EXPECT_EQ(UseCount(), 1u);
}

TEST_F(McuHandlerWrapTest, StartupWhileStartingChangesNothing) {
    // The last product of the common family: detection takes about 1.7 s.
    auto mcu = std::make_shared<SimMcu>();
    SimHid::PlugComposite(0x3B9E, 0x0F3F, "abcdef01", {{0, 2, mcu}});
    McuStartup(&StartupA);
    McuStartup(&StartupB);  // starting: neither called nor kept
    ASSERT_TRUE(WaitFor([] { return CallsOf(gStartupA).size() == 1; }));
    EXPECT_TRUE(CallsOf(gStartupA)[0].ok);
    driventime::Pass(std::chrono::milliseconds(100));
    EXPECT_TRUE(CallsOf(gStartupB).empty());
    McuStartup(&StartupB);
    ASSERT_EQ(CallsOf(gStartupB).size(), 1u);
    EXPECT_TRUE(CallsOf(gStartupB)[0].ok);
    McuRequestNetworkType(&Rec<1>::Code);
    ASSERT_TRUE(WaitFor([] { return Count("code1") == 1; }));
    EXPECT_EQ(Recorder::Get().Calls("code1")[0].code, 0);
}

// The device's removal comes while its start-up is still detecting: the start-up's success
// is undone, so no link to the departed device stays up (a later start-up would otherwise be
// told "up" at once and every request would time out).
TEST_F(McuHandlerWrapTest, ShutdownWhileStartingUndoesTheStartup) {
    auto mcu = std::make_shared<SimMcu>();
    const auto paths = SimHid::PlugComposite(0x3B9E, 0x0F3F, "abcdef01", {{0, 2, mcu}});
    ASSERT_EQ(paths.size(), 1u);
    McuStartup(&StartupA);
    McuShutdown();  // starting: remembered
    ASSERT_TRUE(WaitFor([] { return CallsOf(gStartupA).size() == 1; }));
    EXPECT_FALSE(CallsOf(gStartupA)[0].ok);
    EXPECT_EQ(UseCount(), 0u);
    EXPECT_FALSE(McuHandler::Instance()->State().mcu.IsStarted());
    McuRequestNetworkType(&Rec<1>::Code);  // idle: dropped
    driventime::Pass(std::chrono::milliseconds(100));
    EXPECT_EQ(Count("code1"), 0u);
    // The next start-up opens the device afresh.
    ASSERT_TRUE(StartUp());
    EXPECT_EQ(UseCount(), 1u);
}

// The link is up but its read thread has ended after a failed read (the MCU stays
// attached). A start-up then does not report "up" at once, as it would for a live link: it
// shuts the dead link down and starts it afresh, and requests are answered again.
TEST_F(McuHandlerWrapTest, StartupRestartsALinkWhoseReadThreadEnded) {
    auto mcu = std::make_shared<SimMcu>();
    const std::string path = Plug638(mcu);
    ASSERT_TRUE(StartUp());
    LogCapture logs;
    platform::sim::SimHidFaults broken;
    broken.failReads = true;
    ASSERT_TRUE(SimHid::SetFaults(path, broken));
    ASSERT_TRUE(
        logs.WaitForLine("McuManager::ReadMcuThreadRun", "ReadMcuThreadRun thread already exit"));
    ASSERT_TRUE(SimHid::SetFaults(path, platform::sim::SimHidFaults{}));

    McuStartup(&StartupB);
    ASSERT_TRUE(WaitFor([] { return CallsOf(gStartupB).size() == 1; }));
    EXPECT_TRUE(CallsOf(gStartupB)[0].ok);
    // Told by a start-up thread, not "up" at once on the caller's thread.
    EXPECT_NE(CallsOf(gStartupB)[0].thread, std::this_thread::get_id());
    EXPECT_EQ(UseCount(), 1u);
    McuRequestNetworkType(&Rec<1>::Code);
    ASSERT_TRUE(WaitFor([] { return Count("code1") == 1; }, std::chrono::milliseconds(3000)));
    EXPECT_EQ(Recorder::Get().Calls("code1")[0].code, 0);
}

TEST_F(McuHandlerWrapTest, FailedStartupReportsFalseAndLeavesTheWrapperIdle) {
    McuStartup(&StartupA);
    ASSERT_TRUE(WaitFor([] { return CallsOf(gStartupA).size() == 1; }));
    EXPECT_FALSE(CallsOf(gStartupA)[0].ok);
    EXPECT_EQ(UseCount(), 0u);
    // Idle again: requests are dropped, and a later start-up with the MCU attached works.
    McuRequestIp(&Rec<1>::Text);
    Plug638(std::make_shared<SimMcu>());
    ASSERT_TRUE(StartUp());
    McuReportIp("1.2.3.4", 7);  // the idle request did not fill the slot
    EXPECT_EQ(Count("text1"), 0u);
}

TEST_F(McuHandlerWrapTest, RequestsWhileIdleNeverCallBack) {
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    McuCheckBoard(&Rec<1>::Bool);
    McuRequestMac(&Rec<1>::List);
    McuRequestNetworkState(&Rec<1>::Code2);
    ASSERT_TRUE(StartUp());
    driventime::Pass(std::chrono::milliseconds(200));
    EXPECT_TRUE(SimHid::WrittenReports(path).empty());
    // Answers arriving now find empty slots.
    McuReportCheckBoard(true);
    McuReportMac("x;", 2, ';');
    McuReportNetworkState(1);
    EXPECT_EQ(Count("bool1") + Count("list1") + Count("code2_1"), 0u);
}

TEST_F(McuHandlerWrapTest, OnlyTheIpCallbackHearsASecondAnswer) {
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    ASSERT_TRUE(StartUp());
    McuRequestIp(&Rec<1>::Text);
    McuRequestSsid(&Rec<1>::Text2);
    McuRequestNetworkType(&Rec<1>::Code);
    ASSERT_TRUE(WaitFor([] { return Count("text1") && Count("text2_1") && Count("code1"); }));
    ASSERT_TRUE(mcu->SendUnsolicited(path, 0x11, "10.0.0.7"));
    ASSERT_TRUE(mcu->SendUnsolicited(path, 0x17, "Other"));
    ASSERT_TRUE(mcu->SendUnsolicited(path, 0x07, "\x01"));
    ASSERT_TRUE(WaitFor([] { return Count("text1") == 2; }));
    driventime::Pass(std::chrono::milliseconds(200));
    auto ip = Recorder::Get().Calls("text1");
    ASSERT_EQ(ip.size(), 2u);
    EXPECT_EQ(ip[0].text, "192.168.1.50");
    EXPECT_EQ(ip[1].text, "10.0.0.7");
    EXPECT_EQ(Count("text2_1"), 1u);
    EXPECT_EQ(Count("code1"), 1u);
}

// A request of a kind that is already on its way is not queued again: the pending one covers
// it, every caller hears its answer (or its timeout) once, and the next request after the
// answer goes out anew. However often callers ask, the loop's queue holds one per kind.
TEST_F(McuHandlerWrapTest, PendingRequestCoversTheNextOfItsKind) {
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    ASSERT_TRUE(StartUp());
    mcu->SetDelay(SimMcu::kBoardName, std::chrono::milliseconds(300));
    mcu->SetSilent(SimMcu::kMacList, true);
    LogCapture logs;
    for (int i = 0; i < 20000; ++i) {  // more than a thread's queue holds
        McuCheckBoard(i % 2 ? &Rec<1>::Bool : &Rec<2>::Bool);
        McuRequestMac(&Rec<1>::List);
    }
    ASSERT_TRUE(WaitFor([] { return Count("bool1") == 1 && Count("bool2") == 1; }));
    EXPECT_TRUE(Recorder::Get().Calls("bool1")[0].flag);
    EXPECT_TRUE(Recorder::Get().Calls("bool2")[0].flag);
    ASSERT_TRUE(WaitFor([] { return Count("list1") == 1; }));  // the timeout, once
    EXPECT_TRUE(Recorder::Get().Calls("list1")[0].nullText);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kBoardName), 1u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kMacList), 1u);
    EXPECT_TRUE(logs.Texts("McuCheckBoard").empty());  // no "PostThreadMessageW failed"
    EXPECT_TRUE(logs.Texts("McuRequestMac").empty());

    McuCheckBoard(&Rec<1>::Bool);
    ASSERT_TRUE(WaitFor([] { return Count("bool1") == 2; }));
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kBoardName), 2u);
    EXPECT_EQ(Count("bool2"), 1u);
}

TEST_F(McuHandlerWrapTest, SlotsOfSsidTypeAndStateSurviveShutdown) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilentAll(true);
    std::string path = Plug638(mcu);
    ASSERT_TRUE(StartUp());
    McuCheckBoard(&Rec<1>::Bool);
    McuRequestIp(&Rec<1>::Text);
    McuRequestSsid(&Rec<1>::Text2);
    McuRequestMac(&Rec<1>::List);
    McuRequestNetworkType(&Rec<1>::Code);
    McuRequestNetworkState(&Rec<1>::Code2);
    ASSERT_TRUE(WaitFor([&] { return mcu->Requests().size() == 6; }));
    McuShutdown();
    EXPECT_EQ(UseCount(), 0u);
    EXPECT_EQ(SimHid::OpenCount(path), 0u);  // the manager was stopped, the device closed

    McuReportCheckBoard(true);
    McuReportIp("a", 1);
    McuReportMac("b;", 2, ';');
    EXPECT_EQ(Count("bool1") + Count("text1") + Count("list1"), 0u);
    McuReportSsid("kept", 4);
    McuReportNetworkType(1);
    McuReportNetworkState(2);
    ASSERT_EQ(Count("text2_1"), 1u);
    EXPECT_EQ(Recorder::Get().Calls("text2_1")[0].text, "kept");
    ASSERT_EQ(Count("code1"), 1u);
    ASSERT_EQ(Count("code2_1"), 1u);

    // A new request of the kind overwrites the slot.
    McuRequestSsid(&Rec<1>::Text2);  // idle: dropped
    McuShutdown();                   // idle: nothing
    mcu->SetSilentAll(false);
    ASSERT_TRUE(StartUp());
    McuRequestSsid(&Rec<2>::Text2);
    ASSERT_TRUE(WaitFor([] { return Count("text2_2") == 1; }));
    EXPECT_EQ(Count("text2_1"), 1u);
}

TEST_F(McuHandlerWrapTest, UseCountFollowsStartupsAndShutdowns) {
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    ASSERT_TRUE(StartUp());
    EXPECT_EQ(UseCount(), 1u);
    // A second start-up while the link is in use (as when a start-up overlaps a shutdown).
    {
        static std::atomic<int> result{-1};
        McuStartupThread extra;
        extra.SetResultCallback([](bool ok) { result = ok; });
        extra.Start();
        ASSERT_TRUE(WaitFor([] { return result.load() != -1; }));
        EXPECT_EQ(result.load(), 1);
    }
    EXPECT_EQ(UseCount(), 2u);
    McuShutdown();
    EXPECT_EQ(UseCount(), 1u);
    EXPECT_EQ(SimHid::OpenCount(path), 2u);  // still in use: the device stays open
    ASSERT_TRUE(StartUp());                  // counts one more use without opening again
    EXPECT_EQ(UseCount(), 2u);
    McuRequestIp(&Rec<1>::Text);
    ASSERT_TRUE(WaitFor([] { return Count("text1") == 1; }));
    McuShutdown();
    McuShutdown();  // idle: nothing
    EXPECT_EQ(UseCount(), 1u);
}

TEST_F(McuHandlerWrapTest, UnplugDuringARequestHangsNothingAndReplugWorks) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetSilent(SimMcu::kMacList, true);
    std::string path = Plug638(mcu);
    ASSERT_TRUE(StartUp());
    LogCapture logs;
    McuRequestMac(&Rec<1>::List);
    ASSERT_TRUE(WaitFor([&] { return mcu->CountAccepted(SimMcu::kMacList) == 1; }));
    ASSERT_TRUE(SimHid::Unplug(path));
    ASSERT_TRUE(
        logs.WaitForLine("McuManager::ReadMcuThreadRun", "ReadMcuThreadRun thread already exit"));
    EXPECT_EQ(
        logs.Count("McuManager::ReadMcuThreadRun", "ReadHalvoDev failed ! exit this thread !"), 1u);
    // A request after the loss is written nowhere and the loop stays responsive.
    McuCheckBoard(&Rec<1>::Bool);
    ASSERT_TRUE(EndsInTime([] { McuShutdown(); }));
    EXPECT_EQ(UseCount(), 0u);
    EXPECT_EQ(Count("list1") + Count("bool1"), 0u);  // the loop went before the timeouts

    mcu->SetSilent(SimMcu::kMacList, false);
    Plug638(mcu);
    ASSERT_TRUE(StartUp());
    McuRequestMac(&Rec<2>::List);
    ASSERT_TRUE(WaitFor([] { return Count("list2") == 1; }));
    EXPECT_EQ(Recorder::Get().Calls("list2")[0].text, "00-11-22-33-44-55;");
}

TEST_F(McuHandlerWrapTest, ShutdownWhileIdleDoesNothing) {
    LogCapture logs;
    McuShutdown();
    EXPECT_TRUE(logs.Entries().empty());
    EXPECT_EQ(UseCount(), 0u);
}

}  // namespace
