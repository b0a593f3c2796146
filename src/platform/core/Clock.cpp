// The core's clock: real monotonic time, plus the moves of a test that drives it.
#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/core/CoreClock.h"

namespace platform {
namespace {

using std::chrono::steady_clock;

// How often a wait looks at driven time: short enough that a move of the clock is noticed
// at once, long enough to cost little.
constexpr auto kDrivenSlice = std::chrono::milliseconds(2);

std::atomic<bool> gDriven{false};
std::atomic<steady_clock::rep> gOffset{0};  // driven time ahead of real time, in clock ticks
std::atomic<std::uint64_t> gActivity{0};

// Deadlines of the waits in progress, counted; a leaf lock.
struct DeadlineRegistry {
    QX::Mutex mutex;
    std::map<ClockTime, int> deadlines QX_GUARDED_BY(mutex);
};
// Leaked on purpose: threads may still wait while static objects are destroyed.
DeadlineRegistry& Deadlines() {
    static DeadlineRegistry* registry = new DeadlineRegistry;
    return *registry;
}

struct ProbeRegistry {
    QX::Mutex mutex;
    std::vector<core::WorkProbe> probes QX_GUARDED_BY(mutex);
};
ProbeRegistry& Probes() {
    static ProbeRegistry* registry = new ProbeRegistry;
    return *registry;
}

}  // namespace

void DriveClock() {
#ifndef _WIN32
    gDriven.store(true);
#endif
    // On Windows the real API keeps its own time for timers and waits: nothing to drive.
}
bool ClockDriven() {
    return gDriven.load(std::memory_order_relaxed);
}

ClockTime ClockNow() {
    return steady_clock::now() + steady_clock::duration(gOffset.load(std::memory_order_acquire));
}

void AdvanceClock(std::chrono::milliseconds span) {
    if (!ClockDriven() || span.count() <= 0) return;
    gOffset.fetch_add(std::chrono::duration_cast<steady_clock::duration>(span).count(),
                      std::memory_order_acq_rel);
    core::NoteActivity();
}

ClockTime NextClockDeadline() {
    QX::MutexLock lock(Deadlines().mutex);
    return Deadlines().deadlines.empty() ? ClockTime::max() : Deadlines().deadlines.begin()->first;
}

ClockTime AdvanceClockToward(ClockTime limit) {
    const ClockTime target = std::min(NextClockDeadline(), limit);
    const ClockTime now = ClockNow();
    if (!ClockDriven() || target == ClockTime::max() || target <= now) return now;
    gOffset.fetch_add((target - now).count(), std::memory_order_acq_rel);
    core::NoteActivity();
    return ClockNow();
}

std::uint64_t ClockActivity() {
    return gActivity.load(std::memory_order_acquire);
}

bool ClockWorkPending() {
    std::vector<core::WorkProbe> probes;
    {
        QX::MutexLock lock(Probes().mutex);
        probes = Probes().probes;
    }
    for (core::WorkProbe probe : probes)
        if (probe()) return true;
    return false;
}

namespace core {

void AddWorkProbe(WorkProbe probe) {
    QX::MutexLock lock(Probes().mutex);
    Probes().probes.push_back(probe);
}

void NoteActivity() {
    gActivity.fetch_add(1, std::memory_order_acq_rel);
}

DeadlineEntry::DeadlineEntry(ClockTime deadline) : deadline_(deadline) {
    QX::MutexLock lock(Deadlines().mutex);
    ++Deadlines().deadlines[deadline_];
}

DeadlineEntry::~DeadlineEntry() {
    {
        QX::MutexLock lock(Deadlines().mutex);
        auto it = Deadlines().deadlines.find(deadline_);
        if (it != Deadlines().deadlines.end() && --it->second == 0) Deadlines().deadlines.erase(it);
    }
}

std::chrono::steady_clock::duration RealSlice(ClockTime deadline) {
    if (deadline == ClockTime::max()) return std::chrono::hours(24);
    const auto left = std::max(deadline - ClockNow(), steady_clock::duration::zero());
    return ClockDriven() ? std::min<steady_clock::duration>(left, kDrivenSlice) : left;
}

}  // namespace core
}  // namespace platform
