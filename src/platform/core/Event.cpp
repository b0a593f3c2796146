// Event objects and WaitForSingleObject.
//
// An event is one futex word: 1 signalled, 0 not. A waiter sleeps on the word with a
// timeout, so a timed wait that ends without a Set takes no lock and wakes nobody (a
// condition variable's mutex, taken back after a timed wait, is marked contended and costs a
// wake-up call on unlock: with thousands of idle periodic waiters that call was most of their
// cost). Set wakes sleepers only when there are any.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>

#include "platform/KernelObject.h"
#include "platform/core/CoreClock.h"
#include "platform/sim/SimKernel.h"
#include "platform/win/Kernel.h"

namespace platform {
namespace {

// Sleeps while `word` holds `expected`, at most `span` (negative or zero: not at all); wakes
// may come early or spuriously.
void FutexWait(std::atomic<int>& word, int expected, std::chrono::steady_clock::duration span) {
    using namespace std::chrono;
    if (span <= steady_clock::duration::zero()) return;
    const auto ns = duration_cast<nanoseconds>(span).count();
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(ns / 1000000000);
    relative.tv_nsec = static_cast<long>(ns % 1000000000);
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative,
            nullptr, 0);
}

void FutexWake(std::atomic<int>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
            0);
}

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex word must be a plain int");

class EventObject : public KernelObject {
public:
    EventObject(bool manualReset, bool signalled)
        : manualReset_(manualReset), signalled_(signalled ? 1 : 0) {}

    void Set() {
        signalled_.store(1);
        core::NoteActivity();
        // Sequentially consistent with the waiter's count-then-check: either the waiter sees
        // the 1, or this sees the waiter and wakes it. An auto-reset event releases one
        // waiter; a manual-reset one releases them all.
        if (sleepers_.load() > 0) FutexWake(signalled_, manualReset_ ? INT_MAX : 1);
    }

    DWORD Wait(DWORD milliseconds) override {
        if (Take()) return Signalled();
        if (milliseconds == 0) {
            core::NoteActivity();
            return WAIT_TIMEOUT;
        }
        const bool forever = milliseconds == INFINITE;
        const ClockTime deadline =
            forever ? ClockTime::max() : ClockNow() + std::chrono::milliseconds(milliseconds);
        // Registered for the whole wait, not only while a slice sleeps: between two slices a
        // test driving the clock must still see this deadline, or it jumps past it.
        std::unique_ptr<core::DeadlineEntry> entry;
        if (!forever) entry = std::make_unique<core::DeadlineEntry>(deadline);
        for (;;) {
            if (!forever && ClockNow() >= deadline) {
                core::NoteActivity();
                return WAIT_TIMEOUT;
            }
            sleepers_.fetch_add(1);
            const bool taken = Take();
            if (!taken) FutexWait(signalled_, 0, core::RealSlice(deadline));
            sleepers_.fetch_sub(1);
            if (taken || Take()) return Signalled();
        }
    }

private:
    // Whether the event is signalled, consuming it when it resets itself.
    bool Take() {
        if (manualReset_) return signalled_.load() != 0;
        int expected = 1;
        return signalled_.compare_exchange_strong(expected, 0);
    }

    static DWORD Signalled() {
        core::NoteActivity();
        return WAIT_OBJECT_0;
    }

    const bool manualReset_;
    std::atomic<int> signalled_;
    std::atomic<int> sleepers_{0};  // waiters that may be asleep on signalled_
};

}  // namespace
}  // namespace platform

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    // Named events would be shared across processes; nothing here needs that.
    if (name != nullptr && name[0] != L'\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // A test may have the simulated system run out of resources here.
    if (platform::sim::SimKernel::TakeEventCreationFailure()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE handle = platform::RegisterHandle(
        std::make_shared<platform::EventObject>(manualReset != FALSE, initialState != FALSE));
    SetLastError(ERROR_SUCCESS);
    return handle;
}
BOOL SetEvent(HANDLE event) {
    auto object = platform::LookupHandleAs<platform::EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Set();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // The lookup's shared ownership keeps the object alive if another thread closes the
    // handle during the wait (Windows leaves that case undefined; here the wait just
    // runs to its end).
    auto object = platform::LookupHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->Wait(milliseconds);
}
