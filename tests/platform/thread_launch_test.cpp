// Thread creation through the platform layer: a refused thread is a return value with the
// reason, never a throw, and the test hook refuses by name and count.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/ThreadLaunch.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
// As on Windows, a thread starts at the process's priority: one started by a raised thread
// is not raised with it (Linux alone would hand it its creator's nice value).
TEST(ThreadLaunch, ANewThreadStartsAtTheProcessPriorityNotItsCreators) {
    const auto niceOf = [] {
        return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    };
    const int process = getpriority(PRIO_PROCESS, 0);
    bool raised = false;
    int creator = 0;
    int started = 0;
    std::thread outer([&] {
        raised =
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), process - 3) == 0;
        creator = niceOf();
        std::thread inner;
        ASSERT_TRUE(platform::LaunchThread(inner, "probe", [&] { started = niceOf(); }));
        inner.join();
    });
    outer.join();
    if (!raised) GTEST_SKIP() << "this process may not raise a thread's priority";
    EXPECT_EQ(creator, process - 3);
    EXPECT_EQ(started, process);
}
#endif

}  // namespace
