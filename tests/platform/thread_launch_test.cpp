// Thread creation through the platform layer: a refused thread is a return value with the
// reason, never a throw, and the test hook refuses by name and count.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/ThreadLaunch.h"

namespace {

TEST(ThreadLaunch, RefusedLaunchesReturnTheReasonAndLeaveNoThread) {
    std::atomic<int> ran{0};
    platform::FailThreadLaunches("worker", 2);
    for (int i = 0; i < 2; ++i) {
        std::thread t;
        std::string error;
        EXPECT_FALSE(platform::LaunchThread(
            t, "worker", [&] { ++ran; }, &error));
        EXPECT_FALSE(t.joinable());
        EXPECT_EQ(error, "Resource temporarily unavailable");
    }
    // Other names are not refused; after the count, this one is not either.
    for (const char* name : {"other", "worker"}) {
        SCOPED_TRACE(name);
        std::thread t;
        ASSERT_TRUE(platform::LaunchThread(t, name, [&] { ++ran; }));
        t.join();
    }
    EXPECT_EQ(ran.load(), 2);

    platform::FailThreadLaunches("", -1);  // every name, until reset
    for (const char* name : {"a", "b", "a"}) {
        std::thread t;
        EXPECT_FALSE(platform::LaunchThread(t, name, [] {})) << name;
    }
    platform::ResetThreadLaunchFailures();
    std::thread t;
    ASSERT_TRUE(platform::LaunchThread(t, "a", [] {}));
    t.join();
}

}  // namespace
