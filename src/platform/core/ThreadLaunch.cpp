#include "platform/ThreadLaunch.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

struct Failures {
    std::mutex mutex;
    std::string name;
    int count = 0;  // negative: without end
};

// Never destroyed: threads may be launched while the process exits.
Failures& TheFailures() {
    static Failures* failures = new Failures;
    return *failures;
}

bool InjectedFailure(const char* name) {
    Failures& f = TheFailures();
    std::lock_guard<std::mutex> guard(f.mutex);
    if (f.count == 0) return false;
    if (!f.name.empty() && f.name != name) return false;
    if (f.count > 0) --f.count;
    return true;
}

}  // namespace

bool LaunchThread(std::thread& thread, const char* name, std::function<void()> body,
                  std::string* error) {
    try {
        if (InjectedFailure(name)) throw std::system_error(EAGAIN, std::generic_category());
        thread = std::thread(std::move(body));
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
    std::lock_guard<std::mutex> guard(f.mutex);
    f.name = name;
    f.count = count;
}

void ResetThreadLaunchFailures() {
    FailThreadLaunches(std::string(), 0);
}

}  // namespace platform
