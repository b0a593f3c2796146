// The poll()-backed descriptor set: no limit on descriptor numbers or count (select() has
// 1024 numbers on Linux, 64 sockets on Windows), timeout, failure reported as negative with
// nothing left marked ready; a lasting set reports what a rebuilt one does, however the set
// changes between waits.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <vector>

#include "UtilsTestSupport.h"
#include "utils/FdSet.h"

namespace {

using namespace utiltest;

// Raises the soft descriptor limit to at least `wanted`; false if the hard limit forbids.
// Windows has no such limit on sockets.
bool RaiseDescriptorLimit(int wanted) {
#ifdef _WIN32
    (void)wanted;
    return true;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const auto want = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur >= want) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
#endif
}

TEST(FdSetTest, ThousandsOfDescriptorsAboveTheSelectLimitWork) {
    constexpr int kPairs = 1500;  // 3000 descriptors, most numbered above 1024
    if (!RaiseDescriptorLimit(kPairs * 2 + 64))
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << kPairs * 2 + 64;
    std::vector<Pair> pairs;
    pairs.reserve(kPairs);
    for (int i = 0; i < kPairs; ++i) pairs.push_back(SocketPair());
#ifndef _WIN32
    ASSERT_GT(pairs.back().mine.get(), 2048);  // Windows' socket values are handles, no count
#endif

    FdSet set;
    for (const Pair& p : pairs) set.Add(p.mine.get(), POLLIN);
    EXPECT_EQ(set.SelectMilliSeconds(0), 0) << "nothing was written yet";

    const int high = pairs.back().mine.get();
    const int middle = pairs[kPairs / 2].mine.get();
    WriteAll(pairs.back().peer.get(), "a");
    WriteAll(pairs[kPairs / 2].peer.get(), "b");
    // Over TCP (Windows) the two bytes may arrive one wait apart.
    EXPECT_TRUE(WaitUntil([&] { return set.SelectMilliSeconds(1000) == 2; }));
    EXPECT_TRUE(set.ReturnedEvents(high) & POLLIN);
    EXPECT_TRUE(set.ReturnedEvents(middle) & POLLIN);
    EXPECT_EQ(set.ReturnedEvents(pairs.front().mine.get()), 0);

    set.Reset();
    EXPECT_EQ(set.ReturnedEvents(high), 0) << "Reset must empty the set";
    set.Add(high, POLLIN);
    EXPECT_EQ(set.SelectMilliSeconds(1000), 1);
    EXPECT_TRUE(set.ReturnedEvents(high) & POLLIN);
}

TEST(FdSetTest, WaitsAtMostTheGivenTimeEvenWhenEmpty) {
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty set" : "one idle socket");
        Pair pair = SocketPair();
        FdSet set;
        if (!empty) set.Add(pair.mine.get(), POLLIN);
        const auto start = Clock::now();
        EXPECT_EQ(set.SelectMilliSeconds(30), 0);
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, 29ms);
        EXPECT_LT(waited, 5s);
    }
}

TEST(FdSetTest, FailureIsNegativeAndReportsNothingReady) {
    Pair pair = SocketPair();
    const int mine = pair.mine.get();
    WriteAll(pair.peer.get(), "x");
    FdSet set;
    set.Add(mine, POLLIN);
    ASSERT_TRUE(WaitUntil([&] { return set.SelectMilliSeconds(0) == 1; }));
    ASSERT_TRUE(set.ReturnedEvents(mine) & POLLIN);

#ifndef _WIN32
    // poll() refuses more entries than the descriptor limit allows.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int i = 0; i < 100; ++i) set.Add(mine, POLLIN);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int result = set.SelectMilliSeconds(0);
    setrlimit(RLIMIT_NOFILE, &saved);
#else
    // WSAPoll fails when no socket in the set is valid: the only one is closed now.
    pair.mine.Reset();
    const int result = set.SelectMilliSeconds(0);
#endif
    EXPECT_LT(result, 0);
    EXPECT_EQ(set.ReturnedEvents(mine), 0) << "stale readiness after a failure";
}

// Each step changes the set between waits the way a servicing loop does; both kinds of set
// must report exactly what the set now holds, whatever they registered for earlier waits.
TEST(FdSetTest, ASetChangedBetweenWaitsReportsWhatItNowHolds) {
    for (FdSet::Mode mode : {FdSet::Mode::kRebuilt, FdSet::Mode::kLasting}) {
        SCOPED_TRACE(mode == FdSet::Mode::kLasting ? "lasting" : "rebuilt");
        Pair a = SocketPair();
        Pair b = SocketPair();
        const int fa = a.mine.get();
        const int fb = b.mine.get();
        FdSet set(mode);
        auto waitOn = [&](std::initializer_list<std::pair<int, short>> entries, unsigned long ms) {
            set.Reset();
            for (const auto& entry : entries) set.Add(entry.first, entry.second);
            return set.SelectMilliSeconds(ms);
        };

        EXPECT_EQ(waitOn({{fa, POLLIN}, {fb, POLLIN}}, 0), 0);
        WriteAll(a.peer.get(), "x");
        EXPECT_TRUE(WaitUntil([&] { return waitOn({{fa, POLLIN}, {fb, POLLIN}}, 1000) == 1; }));
        EXPECT_TRUE(set.ReturnedEvents(fa) & POLLIN);

        const auto start = Clock::now();
        EXPECT_EQ(waitOn({{fb, POLLIN}}, 20), 0) << "a left the set: its byte is not reported";
        EXPECT_GE(Clock::now() - start, 19ms) << "nor does it end the wait";
        EXPECT_EQ(set.ReturnedEvents(fa), 0);

        EXPECT_EQ(waitOn({{fa, POLLOUT}, {fb, POLLIN}}, 1000), 1);
        EXPECT_TRUE(set.ReturnedEvents(fa) & POLLOUT);
        EXPECT_FALSE(set.ReturnedEvents(fa) & POLLIN) << "only what is asked for";
#ifndef _WIN32
        // (WSAPoll, Wine's at least, reports only one of two entries of a socket.)
        EXPECT_EQ(waitOn({{fa, POLLIN}, {fa, POLLOUT}}, 1000), 2) << "entries count as poll's";
        EXPECT_EQ(set.ReturnedEvents(fa), POLLIN | POLLOUT);
#endif

        EXPECT_EQ(waitOn({{fa, POLLIN}}, 1000), 1) << "back in the set after leaving it";
        EXPECT_TRUE(set.ReturnedEvents(fa) & POLLIN);
        EXPECT_FALSE(set.ReturnedEvents(fa) & POLLOUT);

        EXPECT_EQ(waitOn({}, 0), 0) << "an empty set just waits";

        // A descriptor asked for nothing still hears its peer hang up.
        b.peer.Reset();
        EXPECT_TRUE(WaitUntil([&] { return waitOn({{fb, 0}}, 1000) == 1; }));
        EXPECT_TRUE(set.ReturnedEvents(fb) & POLLHUP);
#ifndef _WIN32
        // A number that names nothing open (never waited on by this set) is reported as
        // poll() reports it (WSAPoll fails the whole call instead, see above).
        Pair c = SocketPair();
        const int closed = c.mine.get();
        c.mine.Reset();
        EXPECT_EQ(waitOn({{closed, POLLIN}, {fa, POLLOUT}}, 1000), 2);
        EXPECT_EQ(set.ReturnedEvents(closed), POLLNVAL);
#endif
    }
}

}  // namespace
