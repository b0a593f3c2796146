// The clock of the messaging core (SetTimer, GetTickCount, Sleep, WaitForSingleObject, message
// waits, the simulated HID system's delayed reports), and the means for a test to drive it.
//
// By default it is the system's monotonic clock. A test process may drive it instead: the
// clock then still runs with real time, and besides moves forward when the test moves it, so a
// 5 s timeout or a 5000 ms retry passes in a few milliseconds. Driven time is never more
// permissive than real time: it only ever moves forward, never runs slower than real time,
// and every rule of the calls (a timer's shortest period, who may kill it, the order of
// messages) stays as it is; time that the code measures with other clocks simply seems to
// pass faster than before.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

using ClockTime = std::chrono::steady_clock::time_point;

// Drives this process's clock from now on (there is no way back). Call it before the threads
// of the code under test start waiting: a wait begun before runs on real time. On Windows,
// where the real API keeps time, it does nothing and ClockDriven stays false.
void DriveClock();
bool ClockDriven();

// The core's monotonic time: real time plus every move so far.
ClockTime ClockNow();

// Moves driven time forward by `span` (nothing when the clock is not driven).
void AdvanceClock(std::chrono::milliseconds span);

// The earliest time that a thread waits for through the core (a due timer, a wait's or a
// sleep's end, a delayed report), or ClockTime::max() when none waits with a time limit.
ClockTime NextClockDeadline();

// Moves driven time to the earliest deadline that lies before `limit`, or to `limit` when
// there is none; never backward. Returns the time reached.
ClockTime AdvanceClockToward(ClockTime limit);

// A count that grows whenever the core does something that may wake a thread (a message
// posted, sent or retrieved, an event set, a wait or a sleep ended, a report delivered). A
// test moves the clock on only once the count has stood still for a while: every thread has
// done what it could do without time passing.
std::uint64_t ClockActivity();

// Whether some thread has work waiting that it has not taken yet: a message in its queue, a
// simulated HID report for its pending read. A test moves the clock on only when there is
// none, so a thread that the machine did not run for a while is never overtaken by time.
bool ClockWorkPending();

}  // namespace platform
