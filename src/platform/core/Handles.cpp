// The process-wide handle table, thread handles and thread priorities.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/KernelObject.h"
#include "platform/core/CoreThread.h"
#include "platform/win/Kernel.h"

namespace platform {
namespace {

// Windows' pseudo-handle of the calling thread.
const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

struct HandleTable {
    std::mutex mutex;
    // Handle values grow by 4 from 0x1000 and are never reused, so a stale handle can never
    // name a newer object. Window handles live in another registry and another value range.
    std::uintptr_t next = 0x1000;                                              // guarded by mutex
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;  // guarded by mutex
};

// Leaked on purpose: handles may be closed by threads that outlive static destruction.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

class ThreadObject : public KernelObject {
public:
    explicit ThreadObject(pthread_t thread) : thread_(thread) {}
    pthread_t thread() const { return thread_; }
    int priority() const { return priority_.load(); }
    void set_priority(int priority) { priority_.store(priority); }

private:
    const pthread_t thread_;
    std::atomic<int> priority_{THREAD_PRIORITY_NORMAL};
};

bool ValidPriority(int priority) {
    return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
           priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
}

// Windows' relative priorities mapped onto the nice value of the thread.
int NiceFor(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE: return 19;
        case THREAD_PRIORITY_LOWEST: return 10;
        case THREAD_PRIORITY_BELOW_NORMAL: return 5;
        case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
        case THREAD_PRIORITY_HIGHEST: return -10;
        case THREAD_PRIORITY_TIME_CRITICAL: return -20;
        default: return 0;
    }
}

// Best effort: raising a thread needs a privilege the process usually lacks, and a thread
// that never used this layer has no known kernel id. Either way the request is a hint.
void ApplyPriority(pthread_t thread, int priority) {
    pid_t tid = 0;
    if (pthread_equal(thread, pthread_self()))
        tid = static_cast<pid_t>(syscall(SYS_gettid));
    else
        tid = core::KernelThreadIdOf(thread);
    if (tid != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceFor(priority));
}

}  // namespace

DWORD KernelObject::Wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
    if (!object) return nullptr;
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

std::size_t LiveHandleCount() {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.objects.size();
}

HANDLE OpenThreadHandle(std::uintptr_t nativeThread) {
    return RegisterHandle(std::make_shared<ThreadObject>(static_cast<pthread_t>(nativeThread)));
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
    using namespace platform;
    if (handle == kCurrentThreadPseudoHandle) return TRUE;  // closing it has no effect
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != table.objects.end()) {
            object = std::move(it->second);
            table.objects.erase(it);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Outside the table lock: OnClose may wake threads that then look up handles.
    object->OnClose();
    return TRUE;
}

HANDLE GetCurrentThread() { return platform::kCurrentThreadPseudoHandle; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
    using namespace platform;
    if (!ValidPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (thread == kCurrentThreadPseudoHandle) {
        core::CurrentThreadPriority() = priority;
        ApplyPriority(pthread_self(), priority);
        return TRUE;
    }
    auto object = LookupHandleAs<ThreadObject>(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->set_priority(priority);
    if (pthread_equal(object->thread(), pthread_self())) core::CurrentThreadPriority() = priority;
    ApplyPriority(object->thread(), priority);
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    using namespace platform;
    if (thread == kCurrentThreadPseudoHandle) return core::CurrentThreadPriority();
    auto object = LookupHandleAs<ThreadObject>(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return object->priority();
}
