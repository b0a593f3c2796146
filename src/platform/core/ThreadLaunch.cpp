#include "platform/ThreadLaunch.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/Mutex.h"

namespace platform {
namespace {

struct Failures {
    QX::Mutex mutex;
    std::string name QX_GUARDED_BY(mutex);
    int count QX_GUARDED_BY(mutex) = 0;  // negative: without end
};

// The creator held after its launch (HoldNextLaunch).
struct Hold {
    QX::Mutex mutex;
    std::condition_variable changed;
    std::string name QX_GUARDED_BY(mutex);  // empty: none armed
    bool held QX_GUARDED_BY(mutex) = false;
    bool released QX_GUARDED_BY(mutex) = false;
};
Hold& TheHold() {
    static Hold* hold = new Hold;
    return *hold;
}

void HoldIfArmed(const char* name) {
    Hold& h = TheHold();
    QX::MutexLock lock(h.mutex);
    if (h.name.empty() || h.name != name) return;
    h.name.clear();
    h.held = true;
    h.changed.notify_all();
    lock.Wait(h.changed, [&]() QX_REQUIRES(h.mutex) { return h.released; });
    h.held = false;
}

// Never destroyed: threads may be launched while the process exits.
Failures& TheFailures() {
    static Failures* failures = new Failures;
    return *failures;
}

bool InjectedFailure(const char* name) {
    Failures& f = TheFailures();
    QX::MutexLock guard(f.mutex);
    if (f.count == 0) return false;
    if (!f.name.empty() && f.name != name) return false;
    if (f.count > 0) --f.count;
    return true;
}

#ifndef _WIN32
// The process's own nice value, read before any thread of it could change its own.
const int kProcessNice = getpriority(PRIO_PROCESS, 0);
#endif

}  // namespace

bool LaunchThread(std::thread& thread, const char* name, std::function<void()> body,
                  std::string* error) {
    try {
        if (InjectedFailure(name)) throw std::system_error(EAGAIN, std::generic_category());
#ifndef _WIN32
        // A new thread starts at the process's priority, as on Windows: Linux would hand it
        // its creator's nice value, so a raised thread would raise every thread it starts.
        body = [inner = std::move(body)]() {
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kProcessNice);
            inner();
        };
#endif
        thread = std::thread(std::move(body));
        HoldIfArmed(name);
        return true;
    } catch (const std::system_error& e) {
        if (error != nullptr) *error = std::strerror(e.code().value());
    } catch (const std::bad_alloc&) {
        if (error != nullptr) *error = "out of memory";
    }
    return false;
}

void FailThreadLaunches(const std::string& name, int count) {
    Failures& f = TheFailures();
    QX::MutexLock guard(f.mutex);
    f.name = name;
    f.count = count;
}

void ResetThreadLaunchFailures() {
    FailThreadLaunches(std::string(), 0);
}

void HoldNextLaunch(const std::string& name) {
    Hold& h = TheHold();
    QX::MutexLock lock(h.mutex);
    h.name = name;
    h.released = false;
}

bool WaitLaunchHeld(int timeoutMs) {
    Hold& h = TheHold();
    QX::MutexLock lock(h.mutex);
    return lock.WaitFor(h.changed, std::chrono::milliseconds(timeoutMs),
                        [&]() QX_REQUIRES(h.mutex) { return h.held; });
}

void ReleaseHeldLaunch() {
    Hold& h = TheHold();
    QX::MutexLock lock(h.mutex);
    h.name.clear();
    h.released = true;
    h.changed.notify_all();
}

}  // namespace platform
