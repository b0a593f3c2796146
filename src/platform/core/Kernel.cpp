// Thread ids, last error, time and sleeping.
#include "platform/win/Kernel.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/core/CoreClock.h"
#include "platform/core/CoreThread.h"

namespace platform {
namespace core {
namespace {

// Ids are handed out once and never reused while the process lives, so a stale id held by
// some object never names a newer thread.
std::atomic<DWORD> gNextThreadId{1};

// pthread_t -> kernel tid of the threads that have used the layer; lets SetThreadPriority
// reach a thread other than the caller. Leaked on purpose: threads may still end (and
// unregister) while static objects are being destroyed.
struct TidRegistry {
    QX::Mutex mutex;
    std::unordered_map<unsigned long, pid_t> tids QX_GUARDED_BY(mutex);
    std::vector<bool> ended QX_GUARDED_BY(mutex);  // indexed by thread id
};
TidRegistry& Tids() {
    static TidRegistry* registry = new TidRegistry;
    return *registry;
}

struct ThreadIdentity {
    DWORD id;
    pthread_t self;
    ThreadIdentity() : id(gNextThreadId.fetch_add(1)), self(pthread_self()) {
        pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        QX::MutexLock lock(Tids().mutex);
        Tids().tids[static_cast<unsigned long>(self)] = tid;
    }
    ~ThreadIdentity() {
        QX::MutexLock lock(Tids().mutex);
        Tids().tids.erase(static_cast<unsigned long>(self));
        std::vector<bool>& ended = Tids().ended;
        if (ended.size() <= id) ended.resize(id + 1, false);
        ended[id] = true;
    }
};

// Trivially destructible, so it stays readable during the thread's other thread_local
// destructors.
thread_local DWORD tThreadId = 0;
thread_local DWORD tLastError = ERROR_SUCCESS;

}  // namespace

pid_t KernelThreadIdOf(pthread_t thread) {
    QX::MutexLock lock(Tids().mutex);
    auto it = Tids().tids.find(static_cast<unsigned long>(thread));
    return it == Tids().tids.end() ? 0 : it->second;
}

bool ThreadIdEnded(DWORD threadId) {
    QX::MutexLock lock(Tids().mutex);
    return threadId < Tids().ended.size() && Tids().ended[threadId];
}

void AbortOnMisuse(const char* call, const std::string& what) {
#ifdef NDEBUG
    (void)call;
    (void)what;
#else
    std::fprintf(stderr, "%s: %s\n", call, what.c_str());
    std::abort();
#endif
}

}  // namespace core
}  // namespace platform

DWORD GetCurrentThreadId() {
    using namespace platform::core;
    if (tThreadId == 0) {
        thread_local ThreadIdentity identity;
        tThreadId = identity.id;
    }
    return tThreadId;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    const platform::ClockTime end = platform::ClockNow() + std::chrono::milliseconds(milliseconds);
    if (!platform::ClockDriven()) {
        std::this_thread::sleep_until(end);
    } else {
        // Sleeps in slices, so that a move of the driven clock ends the sleep at once.
        platform::core::DeadlineEntry entry(end);
        while (platform::ClockNow() < end)
            std::this_thread::sleep_for(platform::core::RealSlice(end));
    }
    platform::core::NoteActivity();
}

DWORD GetTickCount() {
    // Milliseconds of the core's monotonic clock, wrapping at 2^32 as Windows' count does.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        platform::ClockNow().time_since_epoch())
                        .count();
    return static_cast<DWORD>(static_cast<std::uint64_t>(ms));
}

DWORD GetLastError() {
    return platform::core::tLastError;
}

void SetLastError(DWORD error) {
    platform::core::tLastError = error;
}
