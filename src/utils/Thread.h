// Thread base of the utility library: Start runs WorkingFunc on a new thread, Working()
// tells the body whether to go on, Stop ends it. Start, Stop and Working may be called
// from any thread; Stop called on the thread itself only clears the flag (the join then
// happens in the owner's later Stop or in the destructor). Working() is true from Start
// until Stop or until the body returns. Start while a run is going on does nothing; Start
// after a run ended joins that run and begins a new one. The owner stops the thread before
// destroying the object (the destructor joins a forgotten thread, with a warning, but the
// derived part is already gone by then). When the system refuses a new thread, Start
// returns false and StartError() says why; nothing runs then and the caller decides.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/Mutex.h"

class Thread {
public:
    // True when a run is going on afterwards; false when no thread could be created.
    virtual bool Start() QX_EXCLUDES(lifeMutex_, mutex_);
    // Clears Working() and waits for WorkingFunc to return.
    virtual void Stop() QX_EXCLUDES(lifeMutex_, mutex_);
    bool Working() const { return working_.load(std::memory_order_acquire); }

protected:
    // `name` names the thread in launch failures (platform/ThreadLaunch.h); not copied.
    explicit Thread(const char* name = "worker");
    ~Thread();

    // Why the last Start could not create its thread; empty after a successful one.
    std::string StartError() QX_EXCLUDES(mutex_);

    // Clears Working() and joins the thread (what Stop does from another thread).
    virtual void StopBlocking() QX_EXCLUDES(lifeMutex_, mutex_);
    // A handle of the running thread that SetThreadPriority accepts; null when not running.
    virtual void* GetHandle() QX_EXCLUDES(mutex_);
    virtual void WorkingFunc() = 0;
    // Clears Working() without waiting: for a StopBlocking override whose body may be
    // waiting without a time limit and has to be woken after the flag is cleared and
    // before the join.
    void ClearWorking() { working_.store(false, std::memory_order_release); }

    // Pause in milliseconds after a failed wait: 10.
    static const int DURATION;

private:
    void Run();
    bool IsOwnThread() QX_EXCLUDES(mutex_);
    // Waits for the current run to end and closes its handle.
    void JoinLocked() QX_REQUIRES(lifeMutex_) QX_EXCLUDES(mutex_);

    const char* name_;  // static text
    std::atomic<bool> working_{false};
    // Serialises Start and the joining Stop, so a run is never started while the previous
    // one is still being joined. Never taken by the thread itself.
    QX::Mutex lifeMutex_ QX_ACQUIRED_BEFORE(mutex_);
    QX::Mutex mutex_;  // never held while joining
    std::thread thread_ QX_GUARDED_BY(mutex_);
    std::thread::id threadId_ QX_GUARDED_BY(mutex_);  // of the run not yet joined, or empty
    void* handle_ QX_GUARDED_BY(mutex_) = nullptr;    // owned: closed once the run is joined
    std::string startError_ QX_GUARDED_BY(mutex_);
};
