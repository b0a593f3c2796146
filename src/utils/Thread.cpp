#include "utils/Thread.h"

#include "platform/KernelObject.h"
#include "platform/Mutex.h"
#include "platform/ThreadLaunch.h"
#include "platform/Win32.h"
#include "session/QXLog.h"

// Long enough that a loop whose wait keeps failing does not spin a core, short enough that
// such a loop still notices Stop and its deadlines promptly.
const int Thread::DURATION = 10;

Thread::Thread(const char* name) : name_(name) {}

Thread::~Thread() {
    working_.store(false, std::memory_order_release);
    std::thread thread;
    void* handle = nullptr;
    bool own = false;
    {
        QX::MutexLock lock(mutex_);
        own = threadId_ == std::this_thread::get_id();
        thread = std::move(thread_);
        handle = handle_;
        handle_ = nullptr;
    }
    if (thread.joinable()) {
        if (own) {
            // The last owner let go on the thread itself; it cannot wait for its own end.
            QX_LOG("Thread::~Thread", qxlog::kFailure)
                << "destroyed on its own thread; detaching it";
            thread.detach();
        } else {
            // The owner should have stopped it; waiting is still better than leaving a
            // thread running on an object that is going away.
            QX_LOG("Thread::~Thread", qxlog::kFailure)
                << "thread was not stopped by its owner; joining it";
            thread.join();
        }
    }
    if (handle) CloseHandle(handle);
}

bool Thread::IsOwnThread() {
    QX::MutexLock lock(mutex_);
    return threadId_ == std::this_thread::get_id();
}

bool Thread::Start() {
    if (IsOwnThread()) {
        QX_LOG("Thread::Start", qxlog::kFailure) << "called on the running thread itself; ignored";
        return true;
    }
    QX::MutexLock life(lifeMutex_);
    bool started = false;
    {
        QX::MutexLock lock(mutex_);
        started = thread_.joinable();
    }
    if (started) {
        if (Working()) return true;  // already running
        // A run that was stopped from inside, or whose body returned: finish it first.
        JoinLocked();
    }
    working_.store(true, std::memory_order_release);
    QX::MutexLock lock(mutex_);
    // The new body cannot see a missing handle or id: GetHandle and Stop wait for this lock.
    startError_.clear();
    if (!platform::LaunchThread(
            thread_, name_, [this] { Run(); }, &startError_)) {
        working_.store(false, std::memory_order_release);
        return false;
    }
    threadId_ = thread_.get_id();
    handle_ = platform::OpenThreadHandle(static_cast<std::uintptr_t>(thread_.native_handle()));
    return true;
}

std::string Thread::StartError() {
    QX::MutexLock lock(mutex_);
    return startError_;
}

void Thread::Stop() {
    if (IsOwnThread()) {
        working_.store(false, std::memory_order_release);
        return;
    }
    StopBlocking();
}

void Thread::StopBlocking() {
    working_.store(false, std::memory_order_release);
    if (IsOwnThread()) return;  // a thread cannot join itself; the owner joins it later
    QX::MutexLock life(lifeMutex_);
    JoinLocked();
}

void Thread::JoinLocked() {
    std::thread thread;
    {
        QX::MutexLock lock(mutex_);
        thread = std::move(thread_);
    }
    // mutex_ is free while joining, so the body may still call GetHandle, Stop or Working.
    if (thread.joinable()) thread.join();
    void* handle = nullptr;
    {
        QX::MutexLock lock(mutex_);
        threadId_ = std::thread::id();
        handle = handle_;
        handle_ = nullptr;
    }
    if (handle) CloseHandle(handle);
}

void* Thread::GetHandle() {
    QX::MutexLock lock(mutex_);
    return handle_;
}

void Thread::Run() {
    // Registers the thread with the platform layer, so that a priority set through its
    // handle from another thread reaches it.
    GetCurrentThreadId();
    WorkingFunc();
    // The body has ended (on its own or after Stop): nothing is running any more, and a
    // later Start may begin a new run.
    working_.store(false, std::memory_order_release);
}
