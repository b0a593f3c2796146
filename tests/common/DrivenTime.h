// Waiting in tests on the core's driven clock (platform/DrivenClock.h). While a test waits,
// time moves on once the core has been quiet for a while (no message, event, sleep or report
// for kQuietPolls polls) and no thread has work waiting that it has not taken: the threads
// have done all they could do without time passing, so the next timer, timeout or pause may
// come. It moves in steps of at most kLongestMove, each
// after such a quiet spell, so an answer still on its way (on a thread that the machine did
// not run for a moment) is never overtaken by a long timeout. Without a driven clock these
// helpers wait in real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/DrivenClock.h"

namespace driventime {

using namespace std::chrono_literals;

constexpr auto kPoll = 1ms;                                // real time
constexpr int kQuietPolls = 10;                            // polls with nothing done in the core
constexpr std::chrono::milliseconds kLongestMove = 500ms;  // driven time per move

// One poll of a wait: a short real sleep, then a move of the clock toward `limit` if the
// core has been quiet long enough.
class Stepper {
public:
    void Step(platform::ClockTime limit = platform::ClockTime::max()) {
        std::this_thread::sleep_for(kPoll);
        if (!platform::ClockDriven()) return;
        const std::uint64_t activity = platform::ClockActivity();
        if (activity != lastActivity_) {
            lastActivity_ = activity;
            quiet_ = 0;
            return;
        }
        if (++quiet_ < kQuietPolls) return;
        quiet_ = 0;
        if (platform::ClockWorkPending()) return;  // a thread has yet to take its work
        const platform::ClockTime furthest = platform::ClockNow() + kLongestMove;
        platform::AdvanceClockToward(limit < furthest ? limit : furthest);
        lastActivity_ = platform::ClockActivity();
    }

private:
    std::uint64_t lastActivity_ = platform::ClockActivity();
    int quiet_ = 0;
};

// True once `condition` holds; false after `realLimit` of real time without it.
template <class F>
bool WaitFor(F condition, std::chrono::milliseconds realLimit) {
    const auto end = std::chrono::steady_clock::now() + realLimit;
    Stepper stepper;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        stepper.Step();
    }
    return condition();
}

// Lets `span` of the core's time pass, and the threads act on what it brought. Without a
// driven clock, a real sleep.
inline void Pass(std::chrono::milliseconds span) {
    const platform::ClockTime target = platform::ClockNow() + span;
    if (!platform::ClockDriven()) {
        std::this_thread::sleep_for(span);
        return;
    }
    Stepper stepper;
    while (platform::ClockNow() < target) stepper.Step(target);
    // What the last move woke runs to its end before the test looks.
    std::uint64_t activity = platform::ClockActivity();
    for (int quiet = 0; quiet < kQuietPolls;) {
        std::this_thread::sleep_for(kPoll);
        const std::uint64_t now = platform::ClockActivity();
        quiet = now == activity ? quiet + 1 : 0;
        activity = now;
    }
}

}  // namespace driventime
