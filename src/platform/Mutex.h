// Locks and thread roles that clang's thread-safety analysis checks (-Wthread-safety; the
// clang-tsa preset builds with it as an error). A mutex is a QX::Mutex, taken with a
// QX::MutexLock; what it guards says QX_GUARDED_BY(mutex), a function that expects it held says
// QX_REQUIRES(mutex), one that takes it itself QX_EXCLUDES(mutex). Members that belong to one
// thread are QX_GUARDED_BY a QX::ThreadChecker, and the functions of that thread begin with its
// Check(): debug builds abort when another thread gets there.
//
// Other compilers see plain std::mutex wrappers; the attributes vanish.
//
// Threads: any thread; a ThreadChecker binds to the first thread that checks it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

#define QX_CAPABILITY(x) QX_THREAD_ANNOTATION(capability(x))
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
#define QX_GUARDED_BY(x) QX_THREAD_ANNOTATION(guarded_by(x))
#define QX_PT_GUARDED_BY(x) QX_THREAD_ANNOTATION(pt_guarded_by(x))
#define QX_ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QX_ACQUIRED_AFTER(...) QX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QX_TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QX_ASSERT_CAPABILITY(x) QX_THREAD_ANNOTATION(assert_capability(x))
#define QX_RETURN_CAPABILITY(x) QX_THREAD_ANNOTATION(lock_returned(x))
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace QX {

class MutexLock;

class QX_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() QX_ACQUIRE() { mutex_.lock(); }
    void unlock() QX_RELEASE() { mutex_.unlock(); }
    bool try_lock() QX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // Tells the analysis that this mutex is held where it cannot see it (the same mutex
    // reached by another path); checks nothing at run time.
    void AssertHeld() const QX_ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let a scope give it up for a while (never
// across the scope's end). The waits release it while they wait, as a condition variable
// does, and hold it again when they return.
class QX_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) QX_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() QX_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() QX_RELEASE() { lock_.unlock(); }
    void Lock() QX_ACQUIRE() { lock_.lock(); }

    void Wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <class Predicate>
    void Wait(std::condition_variable& cv, Predicate ready) {
        cv.wait(lock_, ready);
    }
    template <class Rep, class Period>
    std::cv_status WaitFor(std::condition_variable& cv,
                           const std::chrono::duration<Rep, Period>& d) {
        return cv.wait_for(lock_, d);
    }
    template <class Rep, class Period, class Predicate>
    bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d,
                 Predicate ready) {
        return cv.wait_for(lock_, d, ready);
    }
    template <class Clock, class Duration>
    std::cv_status WaitUntil(std::condition_variable& cv,
                             const std::chrono::time_point<Clock, Duration>& t) {
        return cv.wait_until(lock_, t);
    }
    template <class Clock, class Duration, class Predicate>
    bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t,
                   Predicate ready) {
        return cv.wait_until(lock_, t, ready);
    }

    // For a wait helper that takes the standard lock; it must hold the lock again when it
    // returns, as a condition variable's wait does.
    std::unique_lock<std::mutex>& Native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// A mutex that its holder may take again (the analysis counts it as held once).
class QX_CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() QX_ACQUIRE() { mutex_.lock(); }
    void unlock() QX_RELEASE() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

class QX_SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) QX_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~RecursiveMutexLock() QX_RELEASE() { mutex_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& mutex_;
};

// The one thread that may use some members ("this thread only"). The first Check binds it
// to the calling thread; Detach unbinds it, for an owner whose thread ends and is started
// anew. In debug builds a Check from any other thread prints both threads and aborts.
class QX_CAPABILITY("thread") ThreadChecker {
public:
    ThreadChecker() = default;
    ThreadChecker(const ThreadChecker&) = delete;
    ThreadChecker& operator=(const ThreadChecker&) = delete;

#ifdef NDEBUG
    void Check() const QX_ASSERT_CAPABILITY(this) {}
    void Detach() {}
#else
    void Check() const QX_ASSERT_CAPABILITY(this) {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected{};
        if (owner_.compare_exchange_strong(expected, self) || expected == self) {
            return;
        }
        std::fprintf(stderr, "QX::ThreadChecker: used on thread %zu, bound to thread %zu\n",
                     std::hash<std::thread::id>{}(self), std::hash<std::thread::id>{}(expected));
        std::abort();
    }
    void Detach() {
        owner_.store(std::thread::id{});
    }
#endif

private:
    // Kept in every build: the checker sits inside installed classes, whose layout must
    // not depend on whether the host that includes them defines NDEBUG.
    [[maybe_unused]] mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace QX
