// "This thread only" members: in debug builds a ThreadChecker binds to the first thread that
// checks it and aborts when another thread gets there; Detach lets an owner whose thread is
// started anew bind again. Release builds compile the check away, so these tests skip there.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Mutex.h"

std::size_t ThreadCheckerSizeWithNdebug();  // thread_checker_*_layout.cpp
std::size_t ThreadCheckerSizeWithoutNdebug();

namespace {

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

TEST(ThreadCheckerDeathTest, ACheckFromAnotherThreadAborts) {
    if (!kChecked) GTEST_SKIP() << "the check is compiled into debug builds only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QX::ThreadChecker checker;
            checker.Check();
            std::thread other([&] { checker.Check(); });
            other.join();
        },
        "QX::ThreadChecker: used on thread [0-9]+, bound to thread [0-9]+");
}

TEST(ThreadCheckerDeathTest, TheFirstCheckBindsAndDetachUnbinds) {
    if (!kChecked) GTEST_SKIP() << "the check is compiled into debug builds only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Bound by a thread that has ended, the checker still refuses this one...
    EXPECT_DEATH(
        {
            QX::ThreadChecker checker;
            std::thread first([&] { checker.Check(); });
            first.join();
            checker.Check();
        },
        "QX::ThreadChecker: used on thread");
    // ...until it is detached; then this thread binds it and may check it again.
    QX::ThreadChecker checker;
    std::thread first([&] {
        checker.Check();
        checker.Check();
    });
    first.join();
    checker.Detach();
    checker.Check();
    checker.Check();
}

// The checker sits inside installed classes (the session among them): a host built with
// NDEBUG against a library built without it, or the other way round, must see one layout.
TEST(ThreadChecker, HasOneLayoutWithAndWithoutNdebug) {
    EXPECT_EQ(ThreadCheckerSizeWithNdebug(), ThreadCheckerSizeWithoutNdebug());
}

}  // namespace
