// Event objects and WaitForSingleObject.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/KernelObject.h"
#include "platform/Mutex.h"
#include "platform/core/CoreClock.h"
#include "platform/sim/SimKernel.h"
#include "platform/win/Kernel.h"

namespace platform {
namespace {

class EventObject : public KernelObject {
public:
    EventObject(bool manualReset, bool signalled)
        : manualReset_(manualReset), signalled_(signalled) {}

    void Set() {
        {
            QX::MutexLock lock(mutex_);
            signalled_ = true;
        }
        core::NoteActivity();
        // An auto-reset event releases one waiter; a manual-reset one releases them all.
        if (manualReset_)
            changed_.notify_all();
        else
            changed_.notify_one();
    }

    void Reset() {
        QX::MutexLock lock(mutex_);
        signalled_ = false;
    }

    DWORD Wait(DWORD milliseconds) override {
        QX::MutexLock lock(mutex_);
        if (milliseconds == INFINITE) {
            lock.Wait(changed_, [this]() REQUIRES(mutex_) { return signalled_; });
        } else {
            const ClockTime deadline = ClockNow() + std::chrono::milliseconds(milliseconds);
            // Registered for the whole wait, not only while a slice sleeps: between two slices
            // a test driving the clock must still see this deadline, or it jumps past it.
            core::DeadlineEntry entry(deadline);
            while (!signalled_) {
                if (ClockNow() >= deadline) {
                    core::NoteActivity();
                    return WAIT_TIMEOUT;
                }
                core::WaitUntil(changed_, lock, deadline);
            }
        }
        if (!manualReset_) signalled_ = false;
        core::NoteActivity();
        return WAIT_OBJECT_0;
    }

private:
    const bool manualReset_;
    QX::Mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ GUARDED_BY(mutex_);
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

BOOL ResetEvent(HANDLE event) {
    auto object = platform::LookupHandleAs<platform::EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Reset();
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
