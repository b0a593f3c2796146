// QXNetcomUtils::Thread: the worker base of the network, netcom and MCU code. Owns one
// std::thread running the derived class's WorkingFunc, a running flag the body polls, and a
// mutex that makes Start and Stop safe from any thread. Stop joins, so it must never be
// called on the worker itself; each derived class wakes its own body before stopping it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace QXNetcomUtils {

class Thread {
public:
    // Starts the thread unless it is running; a finished earlier run is joined first.
    virtual void Start();
    // Clears `running`, calls OnStop, joins and drops the thread. Never from the worker.
    virtual void Stop();

protected:
    Thread() = default;
    // Not virtual: objects are destroyed through their own class.
    ~Thread();

    virtual void OnStop() {}
    virtual void WorkingFunc() = 0;

    std::atomic<bool> running{false};

private:
    void Run();

    std::mutex mutex;                     // guards Start, Stop and thread
    std::unique_ptr<std::thread> thread;  // owned; empty when idle or after Stop
};

}  // namespace QXNetcomUtils
