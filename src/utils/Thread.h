// Thread base of the utility library: Start runs WorkingFunc on a new thread, Working()
// tells the body whether to go on, Stop ends it. Start, Stop and Working may be called
// from any thread; Stop called on the thread itself only clears the flag (the join then
// happens in the owner's later Stop or in the destructor).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class Thread {
public:
    virtual void Start();
    // Clears Working() and waits for WorkingFunc to return.
    virtual void Stop();
    bool Working() const { return working_.load(std::memory_order_acquire); }

protected:
    Thread();
    ~Thread();

    // Clears Working() and joins the thread (what Stop does from another thread).
    virtual void StopBlocking();
    // A handle of the running thread that SetThreadPriority accepts; null when not running.
    virtual void* GetHandle();
    virtual void WorkingFunc() = 0;

    // Pause in milliseconds after a failed wait.
    static const int DURATION;

private:
    void Run();

    std::atomic<bool> working_{false};
    std::mutex mutex_;  // guards thread_ and handle_
    std::thread thread_;
    void* handle_ = nullptr;
};
