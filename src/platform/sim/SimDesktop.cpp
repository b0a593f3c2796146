/*
 * Keeps a number of window creations still to refuse and a tally of those refused, both behind one
 * mutex in a single process-wide object. Each refusal takes one from the first and adds one to the
 * second.
 */
#include "platform/sim/SimDesktop.h"

#include "platform/Mutex.h"
#include "platform/System.h"

namespace platform {
namespace sim {
namespace {

struct Desktop {
    QX::Mutex mutex;
    int failures QX_GUARDED_BY(mutex) = 0;  // negative: without end
    int refused QX_GUARDED_BY(mutex) = 0;
};

// Never destroyed: windows may be created while the process exits.
Desktop& TheDesktop() {
    static Desktop* desktop = new Desktop;
    return *desktop;
}

}  // namespace

void SimDesktop::FailWindowCreation(int count) {
    Desktop& d = TheDesktop();
    QX::MutexLock guard(d.mutex);
    d.failures = count;
}

int SimDesktop::RefusedWindowCreations() {
    Desktop& d = TheDesktop();
    QX::MutexLock guard(d.mutex);
    return d.refused;
}

void SimDesktop::Reset() {
    Desktop& d = TheDesktop();
    QX::MutexLock guard(d.mutex);
    d.failures = 0;
    d.refused = 0;
}

bool SimDesktop::TakeWindowCreationFailure() {
    if (CurrentSystem() != SystemKind::Simulated) return false;
    Desktop& d = TheDesktop();
    QX::MutexLock guard(d.mutex);
    if (d.failures == 0) return false;
    // A negative number is not counted down, so it refuses until it is set anew; 2 goes to 1, then
    // 0, and the third call returns false.
    if (d.failures > 0) --d.failures;
    ++d.refused;
    return true;
}

}  // namespace sim
}  // namespace platform
