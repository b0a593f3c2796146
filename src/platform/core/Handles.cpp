// The process-wide handle table, thread handles and thread priorities.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/KernelObject.h"
#include "platform/Mutex.h"
#include "platform/core/CoreThread.h"
#include "platform/win/Kernel.h"

namespace platform {
namespace {

struct HandleTable {
    QX::Mutex mutex;
    // Handle values grow by 4 from 0x1000 and are never reused, so a stale handle can never
    // name a newer object. Window handles live in another registry and another value range.
    static constexpr std::uintptr_t kFirst = 0x1000;
    std::uintptr_t next QX_GUARDED_BY(mutex) = kFirst;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects QX_GUARDED_BY(mutex);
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
        case THREAD_PRIORITY_IDLE:
            return 19;
        case THREAD_PRIORITY_LOWEST:
            return 10;
        case THREAD_PRIORITY_BELOW_NORMAL:
            return 5;
        case THREAD_PRIORITY_ABOVE_NORMAL:
            return -5;
        case THREAD_PRIORITY_HIGHEST:
            return -10;
        case THREAD_PRIORITY_TIME_CRITICAL:
            return -20;
        default:
            return 0;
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
    QX::MutexLock lock(table.mutex);
    std::uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    QX::MutexLock lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

std::size_t LiveHandleCount() {
    HandleTable& table = Table();
    QX::MutexLock lock(table.mutex);
    return table.objects.size();
}

HANDLE OpenThreadHandle(std::uintptr_t nativeThread) {
    return RegisterHandle(std::make_shared<ThreadObject>(static_cast<pthread_t>(nativeThread)));
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
    using namespace platform;
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::shared_ptr<KernelObject> object;
    bool closedBefore = false;
    {
        HandleTable& table = Table();
        QX::MutexLock lock(table.mutex);
        auto it = table.objects.find(value);
        if (it != table.objects.end()) {
            object = std::move(it->second);
            table.objects.erase(it);
        } else {
            closedBefore = value >= HandleTable::kFirst && value < table.next &&
                           (value - HandleTable::kFirst) % 4 == 0;
        }
    }
    if (!object) {
        // Windows reuses handle values: a second close there may close whatever object got
        // the value since.
        if (closedBefore) {
            char text[64];
            std::snprintf(text, sizeof text, "handle %#llx closed twice",
                          static_cast<unsigned long long>(value));
            core::AbortOnMisuse("CloseHandle", text);
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Outside the table lock: OnClose may wake threads that then look up handles.
    object->OnClose();
    return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    using namespace platform;
    if (!ValidPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = LookupHandleAs<ThreadObject>(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->set_priority(priority);
    ApplyPriority(object->thread(), priority);
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    using namespace platform;
    auto object = LookupHandleAs<ThreadObject>(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return object->priority();
}
