// QXNetcomUtils::Thread: the worker base of the network, netcom and MCU code. Owns one
// std::thread running the derived class's WorkingFunc, a running flag the body polls, and a
// mutex that makes Start and Stop safe from any thread. Stop joins, so it must never be
// called on the worker itself; each derived class wakes its own body before stopping it.
// When the system refuses a new thread, Start leaves `running` false and StartError() says
// why; the owner logs it and decides what does without the thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Mutex.h"

namespace QXNetcomUtils {

class Thread {
public:
    // Starts the thread unless it is running; a finished earlier run is joined first.
    virtual void Start() QX_EXCLUDES(mutex);
    // Clears `running`, calls OnStop, joins and drops the thread. Never from the worker.
    virtual void Stop() QX_EXCLUDES(mutex);
    // Why the last Start could not create its thread; empty after a successful one.
    std::string StartError() QX_EXCLUDES(mutex);

protected:
    // `name` names the thread in its launch-failure line (static text, not copied).
    explicit Thread(const char* name = "netcom worker") : name(name) {}
    // Not virtual: objects are destroyed through their own class.
    ~Thread();

    virtual void OnStop() {}
    virtual void WorkingFunc() = 0;

    std::atomic<bool> running{false};

private:
    void Run();

    const char* name;
    QX::Mutex mutex;                                           // serialises Start and Stop
    std::unique_ptr<std::thread> thread QX_GUARDED_BY(mutex);  // owned; empty when idle
    std::string startError QX_GUARDED_BY(mutex);
};

}  // namespace QXNetcomUtils
