// The worker base: one thread per run, Stop joins, a body that returns by itself leaves the
// worker restartable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/Wait.h"
#include "netinfo/NetcomThread.h"

namespace {

using namespace std::chrono_literals;

// Counts runs and the distinct threads they ran on; loops until stopped unless told to
// return at once.
class CountingWorker : public QXNetcomUtils::Thread {
public:
    explicit CountingWorker(bool returnAtOnce) : returnAtOnce_(returnAtOnce) {}
    // Stops here because the body uses members of this class: by the time the base destructor
    // runs, runs_, m_ and lastThread_ are already gone.
    ~CountingWorker() { Stop(); }

    bool Running() const { return running.load(); }
    int runs() const { return runs_.load(); }
    std::thread::id lastThread() {
        std::lock_guard<std::mutex> g(m_);
        return lastThread_;
    }
    int stopHooks() const { return stopHooks_.load(); }

protected:
    void OnStop() override { ++stopHooks_; }
    void WorkingFunc() override {
        {
            // The id is stored before runs_ goes up, so a test that has seen the new count reads
            // the id of that run. The lock is needed because the test thread reads the id while
            // the worker may write it.
            std::lock_guard<std::mutex> g(m_);
            lastThread_ = std::this_thread::get_id();
        }
        ++runs_;
        while (!returnAtOnce_ && running.load()) std::this_thread::sleep_for(1ms);
    }

private:
    bool returnAtOnce_;
    std::atomic<int> runs_{0};
    std::atomic<int> stopHooks_{0};
    std::mutex m_;
    std::thread::id lastThread_;
};

template <class F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 5000ms) {
    return qxtest::WaitUntil(condition, limit);
}

TEST(NetcomThread, SecondStartWhileRunningChangesNothing) {
    CountingWorker w(false);
    w.Start();
    ASSERT_TRUE(WaitFor([&] { return w.runs() == 1; }));
    auto first = w.lastThread();
    w.Start();
    // Gives a wrongly started second thread time to raise the count before it is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.runs(), 1);
    EXPECT_EQ(w.lastThread(), first);
    w.Stop();
    EXPECT_FALSE(w.Running());
    EXPECT_EQ(w.stopHooks(), 1);
}

TEST(NetcomThread, StopWithoutStartOnlyClearsTheFlag) {
    CountingWorker w(false);
    w.Stop();
    EXPECT_FALSE(w.Running());
    EXPECT_EQ(w.runs(), 0);
    EXPECT_EQ(w.stopHooks(), 0);  // no thread, so no hook
}

TEST(NetcomThread, BodyThatReturnsLeavesFlagClearAndRestartRunsAgain) {
    CountingWorker w(true);
    w.Start();
    // Waiting for the count alone is not enough: runs_ goes up inside the body, while the flag may
    // still be set, and a Start at that moment would change nothing.
    ASSERT_TRUE(WaitFor([&] { return w.runs() == 1 && !w.Running(); }));
    w.Start();  // joins the finished thread, then runs again
    ASSERT_TRUE(WaitFor([&] { return w.runs() == 2 && !w.Running(); }));
}

TEST(NetcomThread, StartAfterStopRunsAgain) {
    CountingWorker w(false);
    w.Start();
    ASSERT_TRUE(WaitFor([&] { return w.runs() == 1; }));
    w.Stop();
    w.Start();
    ASSERT_TRUE(WaitFor([&] { return w.runs() == 2; }));
    // The worker is still looping here; its destructor stops it.
    EXPECT_TRUE(w.Running());
}

TEST(NetcomThread, ConcurrentStartsAndStopsLeaveOneConsistentWorker) {
    CountingWorker w(false);
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] {
            // Neighbouring callers are out of step: at k = 0 caller 0 stops while caller 1 starts.
            // Each makes 25 starts and 25 stops.
            for (int k = 0; k < 50; ++k) (i + k) % 2 ? w.Start() : w.Stop();
        });
    for (auto& t : callers) t.join();
    // Even-numbered callers end with Start (k = 49), so a worker may still be running after the
    // joins.
    w.Stop();
    EXPECT_FALSE(w.Running());
}

}  // namespace
