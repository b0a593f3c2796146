// The core's side of the driven clock (platform/DrivenClock.h): every timed wait of the core
// goes through WaitUntil, so it registers its deadline and notices when driven time moves on.
// Internal to src/platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/DrivenClock.h"
#include "platform/Mutex.h"

namespace platform {
namespace core {

// Something may have woken a thread (see ClockActivity).
void NoteActivity();

// A seam with queues of its own (the simulated HID reports) tells ClockWorkPending about them.
using WorkProbe = bool (*)();
void AddWorkProbe(WorkProbe probe);

// Registers a deadline for NextClockDeadline while it lives.
class DeadlineEntry {
public:
    explicit DeadlineEntry(ClockTime deadline);
    ~DeadlineEntry();
    DeadlineEntry(const DeadlineEntry&) = delete;
    DeadlineEntry& operator=(const DeadlineEntry&) = delete;

private:
    ClockTime deadline_;
};

// How long a wait may sleep in real time before it looks at the driven clock again.
std::chrono::steady_clock::duration RealSlice(ClockTime deadline);

// Waits on `cv` until notified or until the clock reaches `deadline` (either may come
// spuriously early; callers loop on their condition, as with wait_until).
inline void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      ClockTime deadline) {
    DeadlineEntry entry(deadline);
    cv.wait_for(lock, RealSlice(deadline));
}

inline void WaitUntil(std::condition_variable& cv, QX::MutexLock& lock, ClockTime deadline) {
    WaitUntil(cv, lock.Native(), deadline);
}

}  // namespace core
}  // namespace platform
