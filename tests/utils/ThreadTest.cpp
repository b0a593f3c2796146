// The utility library's thread base: one body per Start on a thread of its own, Stop
// joins, Stop from the body only clears the flag, the handle works with SetThreadPriority.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "common/Wait.h"
#include "platform/KernelObject.h"
#include "platform/Win32.h"
#include "utils/Thread.h"

namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    return qxtest::WaitUntil(condition, timeout);
}

// Runs `body` once per Start; records the threads it ran on.
class TestThread : public Thread {
public:
    explicit TestThread(std::function<void(TestThread&)> body) : body_(std::move(body)) {}
    ~TestThread() { Stop(); }

    using Thread::GetHandle;
    using Thread::StopBlocking;

    std::atomic<int> runs{0};
    std::atomic<bool> inBody{false};
    std::thread::id lastThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastThread_;
    }

protected:
    void WorkingFunc() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastThread_ = std::this_thread::get_id();
        }
        runs.fetch_add(1);
        inBody = true;
        body_(*this);
        inBody = false;
    }

private:
    std::function<void(TestThread&)> body_;
    std::mutex mutex_;
    std::thread::id lastThread_;
};

void LoopWhileWorking(TestThread& t) {
    while (t.Working()) std::this_thread::sleep_for(1ms);
}

TEST(ThreadTest, StartRunsBodyOnNewThreadAndStopJoinsIt) {
    TestThread t(LoopWhileWorking);
    EXPECT_FALSE(t.Working());
    t.Start();
    EXPECT_TRUE(t.Working());
    ASSERT_TRUE(WaitUntil([&] { return t.inBody.load(); }));
    EXPECT_NE(t.lastThread(), std::this_thread::get_id());

    t.Start();  // already running: no second body
    t.Stop();
    EXPECT_FALSE(t.Working());
    EXPECT_FALSE(t.inBody.load()) << "Stop returned before the body ended";
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(ThreadTest, StopFromTheBodyOnlyClearsTheFlagAndTheOwnerJoinsLater) {
    std::atomic<bool> stopReturned{false};
    TestThread t([&](TestThread& self) {
        self.Stop();  // would deadlock if it tried to join its own thread
        stopReturned = true;
        EXPECT_FALSE(self.Working());
        self.StopBlocking();  // the same from the body: flag only
    });
    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return stopReturned.load() && !t.inBody.load(); }));
    t.Stop();
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(ThreadTest, BodyThatReturnsEndsWorkingAndAllowsANewRun) {
    TestThread t([](TestThread&) {});
    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return t.runs.load() == 1 && !t.Working(); }));
    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return t.runs.load() == 2; }));
    t.Stop();

    // Stop, then Start again, also gives a fresh run.
    TestThread looping(LoopWhileWorking);
    looping.Start();
    looping.Stop();
    looping.Start();
    ASSERT_TRUE(WaitUntil([&] { return looping.runs.load() == 2; }));
    EXPECT_TRUE(looping.Working());
    looping.Stop();
}

TEST(ThreadTest, HandleIsAcceptedBySetThreadPriorityAndClosedAfterStop) {
    const std::size_t handlesBefore = platform::LiveHandleCount();
    std::atomic<BOOL> setResult{FALSE};
    std::atomic<int> readBack{THREAD_PRIORITY_ERROR_RETURN};
    std::atomic<bool> done{false};
    TestThread t([&](TestThread& self) {
        void* handle = self.GetHandle();
        setResult = SetThreadPriority(handle, THREAD_PRIORITY_ABOVE_NORMAL);
        readBack = GetThreadPriority(handle);
        done = true;
        LoopWhileWorking(self);
    });
    EXPECT_EQ(t.GetHandle(), nullptr);
    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    EXPECT_EQ(setResult.load(), TRUE);
    EXPECT_EQ(readBack.load(), THREAD_PRIORITY_ABOVE_NORMAL);

    // The owner's thread may use the handle too.
    void* handle = t.GetHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(SetThreadPriority(handle, THREAD_PRIORITY_NORMAL), TRUE);
    EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_NORMAL);

    t.Stop();
    EXPECT_EQ(t.GetHandle(), nullptr);
    EXPECT_EQ(SetThreadPriority(handle, THREAD_PRIORITY_NORMAL), FALSE) << "handle not closed";
    EXPECT_EQ(platform::LiveHandleCount(), handlesBefore);
}

TEST(ThreadTest, ConcurrentStopsAndStartsLeaveOneJoinedThread) {
    TestThread t(LoopWhileWorking);
    for (int round = 0; round < 20; ++round) {
        t.Start();
        std::thread a([&] { t.Stop(); });
        std::thread b([&] { t.Stop(); });
        a.join();
        b.join();
        EXPECT_FALSE(t.Working());
        EXPECT_FALSE(t.inBody.load());
    }
    EXPECT_EQ(t.runs.load(), 20);  // every Start ran its body once, however soon it was stopped
}

}  // namespace
