// The driven clock of the messaging core: timers, waits, sleeps and the tick count follow it,
// and driving it is never more permissive than real time (nothing ends before its time).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CoreTestSupport.h"
#include "platform/DrivenClock.h"
#include "platform/Win32.h"

namespace {

using namespace std::chrono_literals;

// Real time for what driven time has made due to happen: far below the periods under test,
// so only a move of the clock can have ended them.
constexpr auto kPromptly = 2000ms;

template <class Predicate>
bool Within(std::chrono::milliseconds limit, Predicate done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::atomic<int> gFired{0};
std::atomic<DWORD> gFiredTick{0};
void CALLBACK CountFiring(HWND, UINT, UINT_PTR, DWORD) {
    gFiredTick = GetTickCount();
    ++gFired;
}

struct TimerCase {
    const char* label;
    UINT requested;  // SetTimer's period
    UINT effective;  // the period Windows keeps (10 ms at least)
};

// On Windows the real API keeps its own time: there is no driven clock to test.
#define SKIP_UNLESS_DRIVEN() \
    if (!platform::ClockDriven()) GTEST_SKIP() << "the system's own clock serves the calls"

TEST(DrivenClock, TimerFiresOnceDrivenTimeReachesItsPeriodAndNotBefore) {
    platform::DriveClock();
    SKIP_UNLESS_DRIVEN();
    const TimerCase cases[] = {{"retry period", 5000, 5000}, {"below the minimum", 1, 10}};
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.label);
        gFired = 0;
        std::atomic<DWORD> armedTick{0};
        std::atomic<bool> armed{false}, quit{false};
        platform::ClockTime armedAt;
        std::thread owner([&] {
            armedTick = GetTickCount();
            armedAt = platform::ClockNow();
            armed = true;
            const UINT_PTR id = SetTimer(nullptr, 0, c.requested, CountFiring);
            MSG msg;
            while (!quit.load()) {
                if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
                if (gFired.load() > 0) {
                    KillTimer(nullptr, id);
                    break;
                }
                Sleep(0);
            }
        });
        ASSERT_TRUE(Within(kPromptly, [&] { return armed.load(); }));
        std::this_thread::sleep_for(20ms);  // the timer is set by now
        // Real time runs on too, so only a period well above it shows "not before".
        if (c.effective > 1000) {
            const auto almost = armedAt + std::chrono::milliseconds(c.effective - 200);
            platform::AdvanceClock(std::chrono::duration_cast<std::chrono::milliseconds>(
                almost - platform::ClockNow()));
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(gFired.load(), 0) << "fired before its period";
        }
        platform::AdvanceClock(300ms);
        EXPECT_TRUE(Within(kPromptly, [] { return gFired.load() > 0; }));
        quit = true;
        owner.join();
        EXPECT_GE(gFiredTick.load() - armedTick.load(), c.effective);
    }
}

TEST(DrivenClock, WaitsAndSleepsEndWhenDrivenTimeReachesThem) {
    platform::DriveClock();
    SKIP_UNLESS_DRIVEN();
    coretest::Gate never;
    std::atomic<DWORD> waitResult{0};
    std::atomic<bool> waited{false}, slept{false};
    std::thread waiter([&] {
        waitResult = WaitForSingleObject(never.handle, 3000);
        waited = true;
    });
    std::thread sleeper([&] {
        Sleep(4000);
        slept = true;
    });
    std::this_thread::sleep_for(20ms);
    // The earliest deadline that a thread waits for is the wait's.
    const platform::ClockTime next = platform::NextClockDeadline();
    EXPECT_NE(next, platform::ClockTime::max());
    EXPECT_LE(next - platform::ClockNow(), std::chrono::milliseconds(3000));

    platform::AdvanceClock(2900ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waited.load());
    EXPECT_FALSE(slept.load());
    platform::AdvanceClockToward(platform::ClockTime::max());  // to the wait's end, no further
    EXPECT_TRUE(Within(kPromptly, [&] { return waited.load(); }));
    EXPECT_EQ(waitResult.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(slept.load());
    platform::AdvanceClock(1000ms);
    EXPECT_TRUE(Within(kPromptly, [&] { return slept.load(); }));
    waiter.join();
    sleeper.join();

    // A signal still ends a wait at once, whatever the clock does.
    coretest::Gate gate;
    std::thread signalled([&] { waitResult = WaitForSingleObject(gate.handle, 60000); });
    gate.Open();
    signalled.join();
    EXPECT_EQ(waitResult.load(), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(DrivenClock, NeverMovesBackwardNorWithoutBeingDriven) {
    // Not driven: the clock is real time and moves do nothing. Driving cannot be undone, so
    // after an earlier test of the same process drove it only the driven half is checked.
    if (!platform::ClockDriven()) {
        const platform::ClockTime before = platform::ClockNow();
        platform::AdvanceClock(60000ms);
        EXPECT_LT(platform::ClockNow() - before, 30000ms);
        EXPECT_LT(platform::ClockNow() - std::chrono::steady_clock::now(), 1000ms);
    }

    platform::DriveClock();
    SKIP_UNLESS_DRIVEN();
    const DWORD tick = GetTickCount();
    platform::AdvanceClock(60000ms);
    EXPECT_GE(GetTickCount() - tick, 60000u);
    const platform::ClockTime now = platform::ClockNow();
    EXPECT_GE(platform::AdvanceClockToward(now - 1000ms), now);  // a past limit: no move
    EXPECT_GE(platform::ClockNow(), std::chrono::steady_clock::now());
}

}  // namespace
