#include "netinfo/NetcomThread.h"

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
    thread = std::make_unique<std::thread>(&Thread::Run, this);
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
