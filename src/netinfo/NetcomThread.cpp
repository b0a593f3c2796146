#include "netinfo/NetcomThread.h"

#include "platform/ThreadLaunch.h"

namespace QXNetcomUtils {

Thread::~Thread() { Stop(); }

void Thread::Start() {
    std::lock_guard<std::mutex> guard(mutex);
    if (running.load()) return;
    running.exchange(true);
    if (thread) {
        // The previous run ended by itself and nobody stopped it.
        thread->join();
        thread.reset();
    }
    startError.clear();
    auto launched = std::make_unique<std::thread>();
    if (!platform::LaunchThread(
            *launched, name, [this] { Run(); }, &startError)) {
        running.exchange(false);
        return;
    }
    thread = std::move(launched);
}

std::string Thread::StartError() {
    std::lock_guard<std::mutex> guard(mutex);
    return startError;
}

void Thread::Stop() {
    std::lock_guard<std::mutex> guard(mutex);
    running.exchange(false);
    if (thread) {
        OnStop();
        thread->join();
        thread.reset();
    }
}

void Thread::Run() {
    WorkingFunc();
    running.exchange(false);
}

}  // namespace QXNetcomUtils
