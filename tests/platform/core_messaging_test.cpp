// Thread message queues and thread timers of the messaging core.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "platform/Win32.h"

namespace {

using coretest::Gate;
using coretest::kPatience;
using coretest::WaitUntil;

// The tests share the process's main thread and its queue: each starts with the queue empty
// (an earlier test may have left messages in it on purpose).
class CoreQueue : public ::testing::Test {
protected:
    void SetUp() override {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
};

TEST_F(CoreQueue, PostFailsUntilTheThreadMadeItsFirstMessageCallAndAfterItEnded) {
    std::atomic<DWORD> id{0};
    Gate idKnown, queueWanted, queueMade, finish;
    std::vector<UINT> received;
    std::thread worker([&] {
        id = GetCurrentThreadId();
        idKnown.Open();
        queueWanted.Wait();
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
        queueMade.Open();
        finish.Wait();
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) received.push_back(msg.message);
    });
    ASSERT_TRUE(idKnown.Wait());
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(id, WM_APP + 1, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    queueWanted.Open();
    ASSERT_TRUE(queueMade.Wait());
    EXPECT_TRUE(PostThreadMessageW(id, WM_APP + 2, 0, 0));
    finish.Open();
    worker.join();
    EXPECT_EQ(received, std::vector<UINT>{WM_APP + 2});  // the early post is lost, as on Windows

    // The queue went with its thread. Windows may hand the id to a newer thread, so a post
    // to it is the caller's fault: this layer's debug builds abort.
    if (coretest::kAbortsOnMisuse) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(PostThreadMessageW(id, WM_APP + 3, 0, 0),
                     "PostThreadMessageW: thread [0-9]+ has ended");
        return;
    }
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(id, WM_APP + 3, 0, 0));
    // Wine 8 reports ERROR_INVALID_PARAMETER here and takes posts to thread 0; Windows
    // documents ERROR_INVALID_THREAD_ID.
    if (coretest::RunningUnderWine()) return;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    EXPECT_FALSE(PostThreadMessageW(0, WM_APP, 0, 0));
}

// Their parameters would point into memory the poster may have freed by the time the message
// is read; sending is the only way for them.
TEST_F(CoreQueue, MessagesThatCarryAPointerCannotBePosted) {
    int record = 0;
    const LPARAM pointer = reinterpret_cast<LPARAM>(&record);
    struct Case {
        const char* label;
        UINT message;
        WPARAM wParam;
    } refused[] = {
        {"WM_SETTEXT", WM_SETTEXT, 0},
        {"WM_GETTEXT", WM_GETTEXT, 4},
        {"WM_COPYDATA", WM_COPYDATA, 0},
        {"WM_CREATE", WM_CREATE, 0},
        {"WM_NCCREATE", WM_NCCREATE, 0},
        {"WM_DEVICECHANGE arrival", WM_DEVICECHANGE, DBT_DEVICEARRIVAL},
        {"WM_DEVICECHANGE removal", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), c.message, c.wParam, pointer));
        EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(nullptr, c.message, c.wParam, pointer));
        EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
    }
    // A device change without a record (DBT_DEVNODES_CHANGED) and private messages carry no
    // pointer the system knows of: they are queued.
    EXPECT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_DEVICECHANGE, 0x0007, 0));
    EXPECT_TRUE(PostMessageW(nullptr, WM_APP, 0, pointer));
    MSG msg;
    std::vector<UINT> queued;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) queued.push_back(msg.message);
    EXPECT_EQ(queued, (std::vector<UINT>{WM_DEVICECHANGE, WM_APP}));
}

TEST_F(CoreQueue, GetMessageReturnsZeroForQuitAfterEarlierMessages) {
    std::atomic<DWORD> id{0};
    std::vector<MSG> seen;
    BOOL last = 7;
    std::thread loop([&] {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        id = GetCurrentThreadId();
        BOOL r;
        while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) seen.push_back(msg);
        last = r;
        seen.push_back(msg);
    });
    ASSERT_TRUE(WaitUntil([&] { return id.load() != 0; }));
    EXPECT_TRUE(PostThreadMessageW(id, WM_APP + 1, 11, 22));
    EXPECT_TRUE(PostThreadMessageW(id, WM_USER + 1, 33, 44));
    EXPECT_TRUE(PostThreadMessageW(id, WM_QUIT, 5, 0));
    loop.join();
    EXPECT_EQ(last, 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, WM_APP + 1);
    EXPECT_EQ(seen[0].wParam, 11u);
    EXPECT_EQ(seen[0].lParam, 22);
    EXPECT_EQ(seen[0].hwnd, nullptr);
    EXPECT_EQ(seen[1].message, WM_USER + 1);
    EXPECT_EQ(seen[2].message, WM_QUIT);
    EXPECT_EQ(seen[2].wParam, 5u);
}

TEST_F(CoreQueue, PostQuitMessageComesAfterPostedMessages) {
    // Posting to oneself is a USER call, which gives the thread its queue (as on Windows).
    EXPECT_TRUE(PostMessageW(nullptr, WM_APP, 0, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    PostQuitMessage(3);
    EXPECT_TRUE(PostMessageW(nullptr, WM_APP, 1, 0));  // null window: a thread message
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // the request was consumed

    // Documented: -1 for a bad argument. Wine 8 waits instead.
    if (coretest::RunningUnderWine()) return;
    SetLastError(0);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
}

TEST_F(CoreQueue, PeekFiltersAndLeavesMessagesWithNoRemove) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostThreadMessageW(self, WM_APP + 1, 2, 0));

    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP + 1);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(TranslateMessage(&msg));
}

TEST_F(CoreQueue, PostedMessagesAreBounded) {
    if (coretest::RunningUnderWine()) GTEST_SKIP() << "Wine 8 does not keep Windows' limit";
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD self = GetCurrentThreadId();
    int accepted = 0;
    while (accepted < 20000 && PostThreadMessageW(self, WM_APP, 0, 0)) ++accepted;
    EXPECT_EQ(accepted, 10000);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(PostThreadMessageW(self, WM_APP, 0, 0));  // room again
}

// Timer procedures record where and how they ran.
struct TimerLog {
    std::atomic<int> calls{0};
    std::atomic<UINT_PTR> lastId{0};
    std::atomic<DWORD> lastThread{0};
    std::atomic<UINT> lastMessage{0};
};
TimerLog gLog;
TimerLog gOtherLog;

void CALLBACK RecordTimer(HWND hwnd, UINT message, UINT_PTR id, DWORD) {
    gLog.lastId = id;
    gLog.lastThread = GetCurrentThreadId();
    gLog.lastMessage = message;
    if (hwnd == nullptr) gLog.calls.fetch_add(1);
}
void CALLBACK RecordOtherTimer(HWND, UINT, UINT_PTR, DWORD) {
    gOtherLog.calls.fetch_add(1);
}

// Each timer test also starts with no calls recorded.
class CoreTimers : public CoreQueue {
protected:
    void SetUp() override {
        CoreQueue::SetUp();
        for (TimerLog* log : {&gLog, &gOtherLog}) {
            log->calls = 0;
            log->lastId = 0;
            log->lastThread = 0;
            log->lastMessage = 0;
        }
    }
};

// Pumps the calling thread's queue until `done` or the deadline.
template <class Predicate>
bool PumpUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    MSG msg;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(CoreTimers, ThreadTimerFiresRepeatedlyOnItsThreadUntilKilled) {
    const UINT_PTR id = SetTimer(nullptr, 0, 10, RecordTimer);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(PumpUntil([] { return gLog.calls.load() >= 3; }));
    EXPECT_EQ(gLog.lastId.load(), id);
    EXPECT_EQ(gLog.lastMessage.load(), WM_TIMER);
    EXPECT_EQ(gLog.lastThread.load(), GetCurrentThreadId());
    EXPECT_TRUE(KillTimer(nullptr, id));
    SetLastError(0);
    EXPECT_FALSE(KillTimer(nullptr, id));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CoreTimers, IdsAreFreshAndAKilledIdIsNotHandedOutAgainAtOnce) {
    const UINT_PTR a = SetTimer(nullptr, 0, 60000, RecordTimer);
    const UINT_PTR b = SetTimer(nullptr, 0, 60000, RecordTimer);
    // An event id that names no live timer of this thread is ignored.
    const UINT_PTR c = SetTimer(nullptr, 3, 60000, RecordTimer);
    for (UINT_PTR id : {a, b, c}) EXPECT_NE(id, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_NE(c, 3u);
    ASSERT_TRUE(KillTimer(nullptr, a));
    const UINT_PTR next = SetTimer(nullptr, 0, 60000, RecordTimer);
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, a);  // a stale id held somewhere does not name the newest timer
    // Naming a live timer of this thread replaces it: same id, new period and procedure.
    EXPECT_EQ(SetTimer(nullptr, b, 10, RecordOtherTimer), b);
    ASSERT_TRUE(PumpUntil([] { return gOtherLog.calls.load() >= 1; }));
    EXPECT_EQ(gLog.calls.load(), 0);

    // Another thread naming this thread's timer gets a timer of its own.
    UINT_PTR foreign = 0;
    std::thread([&] {
        foreign = SetTimer(nullptr, b, 60000, RecordTimer);
        KillTimer(nullptr, foreign);
    }).join();
    EXPECT_NE(foreign, b);
    EXPECT_NE(foreign, 0u);
    for (UINT_PTR id : {next, b, c}) EXPECT_TRUE(KillTimer(nullptr, id));
}

TEST_F(CoreTimers, TimerIsLowestPriorityAndNeverPilesUp) {
    const UINT_PTR id = SetTimer(nullptr, 0, 200, RecordTimer);
    MSG msg;
    // Wait until it is due, then post: the posted message comes first.
    ASSERT_TRUE(WaitUntil([&] { return PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) != FALSE; }));
    EXPECT_EQ(msg.message, WM_TIMER);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));  // two more periods pass
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, id);
    // Documented as the procedure; Wine 8 puts a cookie of its own there.
    if (coretest::RunningUnderWine())
        std::cout << "[   NOTE   ] WM_TIMER's lParam not compared: Wine does not put the "
                     "procedure there\n";
    else
        EXPECT_EQ(msg.lParam, reinterpret_cast<LPARAM>(&RecordTimer));
    const MSG retrieved = msg;
    // However late, one pending message per timer; the next one comes a period later.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageW(&retrieved);
    EXPECT_EQ(gLog.calls.load(), 1);
    EXPECT_EQ(gLog.lastId.load(), id);
    KillTimer(nullptr, id);
}

// A loop thread that owns a timer, stalls while it falls due, then pumps its queue.
class TimerOwner {
public:
    TimerOwner() : thread_([this] { Run(); }) {
        EXPECT_TRUE(WaitUntil([this] { return id_.load() != 0; }));
    }
    ~TimerOwner() { Join(); }
    UINT_PTR id() const { return id_; }
    // Lets the owner go on and waits for it to end.
    void Join() {
        proceed_.Open();
        if (thread_.joinable()) thread_.join();
    }
    Gate& stepDone() { return stepDone_; }
    int timerMessagesAfterStall() const { return afterStall_; }  // after Join

private:
    void Run() {
        MSG msg;
        const UINT_PTR id = SetTimer(nullptr, 0, 10, RecordTimer);
        id_ = id;
        // Stall while the timer becomes due.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stepDone_.Open();
        proceed_.Wait();
        // Go on pumping for many periods.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        while (std::chrono::steady_clock::now() < until) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_TIMER) ++afterStall_;
                DispatchMessageW(&msg);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::atomic<UINT_PTR> id_{0};
    Gate proceed_, stepDone_;
    int afterStall_ = 0;  // written by the owner thread, read after Join
    std::thread thread_;  // last: starts once the rest is built
};

// As on Windows, a thread timer can be killed only by its own thread: the call from another
// thread fails and the timer goes on firing on its owner.
TEST_F(CoreTimers, KillFromAnotherThreadFailsAndTheTimerRunsOn) {
    TimerOwner owner;
    ASSERT_TRUE(owner.stepDone().Wait());  // the timer is due by now, nothing retrieved
    SetLastError(0);
    EXPECT_FALSE(KillTimer(nullptr, owner.id()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    owner.Join();
    EXPECT_GT(owner.timerMessagesAfterStall(), 0);
    EXPECT_GT(gLog.calls.load(), 0);
}

// KillTimer does not remove a WM_TIMER already posted, and GetMessageW / PeekMessageW are
// what post it: one retrieved, or peeked and left in the queue, before the kill still
// reaches its procedure, once. The timer itself delivers nothing more.
TEST_F(CoreTimers, MessageAlreadyPostedStillRunsItsProcedureAfterKillTimer) {
    struct Case {
        const char* name;
        UINT firstLook;
    };
    const Case cases[] = {{"retrieved", PM_REMOVE}, {"peeked, left in the queue", PM_NOREMOVE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.firstLook == PM_NOREMOVE && coretest::RunningUnderWine()) {
            std::cout << "[   NOTE   ] peeked case not checked: Wine drops a peeked WM_TIMER "
                         "with its timer\n";
            continue;
        }
        gLog.calls = 0;
        MSG msg;
        const UINT_PTR id = SetTimer(nullptr, 0, 10, RecordTimer);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(
            WaitUntil([&] { return PeekMessageW(&msg, nullptr, 0, 0, c.firstLook) != FALSE; }));
        ASSERT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
        ASSERT_EQ(msg.wParam, id);
        EXPECT_TRUE(KillTimer(nullptr, id));
        if (c.firstLook == PM_NOREMOVE) {
            ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
            ASSERT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
            EXPECT_EQ(msg.wParam, id);
        }
        EXPECT_EQ(gLog.calls.load(), 0);
        DispatchMessageW(&msg);
        EXPECT_EQ(gLog.calls.load(), 1);
        EXPECT_EQ(gLog.lastId.load(), id);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(gLog.calls.load(), 1);
    }
}

TEST_F(CoreTimers, TimersOfAnEndedThreadAreGoneAndTheirIdsFree) {
    UINT_PTR id = 0;
    std::thread([&] { id = SetTimer(nullptr, 0, 10, RecordTimer); }).join();
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(KillTimer(nullptr, id));
    // Its id is free again: a thread asking for exactly that id does not get the dead timer.
    const UINT_PTR mine = SetTimer(nullptr, id, 60000, RecordTimer);
    EXPECT_NE(mine, 0u);
    EXPECT_TRUE(KillTimer(nullptr, mine));
}

// A WM_TIMER posted by hand: Windows calls its lParam only if that is the procedure of one
// of the process's timers (the layer: of the thread's), so a forged address runs nothing.
// Wine 8 calls any lParam; there only the registered procedure is checked.
TEST_F(CoreTimers, ForgedTimerMessageCallsOnlyARegisteredProcedure) {
    const UINT_PTR id = SetTimer(nullptr, 0, 60000, RecordTimer);
    ASSERT_NE(id, 0u);
    auto dispatchForged = [](UINT_PTR forgedId, TIMERPROC proc) {
        ASSERT_TRUE(PostMessageW(nullptr, WM_TIMER, forgedId, reinterpret_cast<LPARAM>(proc)));
        MSG msg;
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        ASSERT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
        DispatchMessageW(&msg);
    };
    dispatchForged(0x4321, RecordTimer);
    EXPECT_EQ(gLog.calls.load(), 1);
    EXPECT_EQ(gLog.lastId.load(), 0x4321u);

    dispatchForged(0x4322, RecordOtherTimer);  // no timer has this procedure
    ASSERT_TRUE(KillTimer(nullptr, id));
    dispatchForged(0x4323, RecordTimer);  // no timer has it any more
    if (coretest::RunningUnderWine()) {
        std::cout << "[   NOTE   ] unregistered procedures not checked: Wine calls any "
                     "WM_TIMER lParam\n";
    } else {
        EXPECT_EQ(gOtherLog.calls.load(), 0);
        EXPECT_EQ(gLog.calls.load(), 1);
    }
}

}  // namespace
