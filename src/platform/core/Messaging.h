// Internals of the message system shared by its files (queues, windows, timers, device
// notifications). Internal to src/platform/core.
//
// Lock order, outermost first; no lock is held while a window or timer procedure runs, and
// a reply is completed with no lock held:
//   TimerIdRegistry::mutex -> WindowRegistry::mutex -> DeviceRegistry::mutex
//     -> QueueRegistry::mutex -> MessageQueue::mutex
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/Mutex.h"
#include "platform/win/Types.h"
#include "platform/win/User.h"

namespace platform {
namespace core {

using Clock = std::chrono::steady_clock;

// Something a sender can sleep on until its sent message is done: the sender's own queue
// (so that it can run messages sent to it meanwhile) or a plain one-off waiter.
struct Wakeable {
    QX::Mutex mutex;
    std::condition_variable cv;
};

// A message sent to a window of another thread. Whoever takes it out of the target queue's
// `sent` list completes it (runs it, or cancels it with result 0); nobody else touches it.
struct SentMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    HDEVNOTIFY registration = nullptr;  // set for device notifications
    std::shared_ptr<Wakeable> reply;
    bool done QX_GUARDED_BY(reply->mutex) = false;
    LRESULT result QX_GUARDED_BY(reply->mutex) = 0;
};

struct Timer {
    UINT elapse = 0;  // milliseconds
    TIMERPROC proc = nullptr;
    Clock::time_point due;
    DWORD serial = 0;        // distinguishes timers that were given the same id
    bool retrieved = false;  // some message of it has been taken out of the queue
    bool peeked = false;     // its pending message was seen with PM_NOREMOVE and is still there
};

// A killed timer whose message had been retrieved or peeked: that message still reaches its
// procedure, as KillTimer leaves messages already posted.
struct RetiredTimer {
    UINT_PTR id = 0;
    DWORD serial = 0;
    TIMERPROC proc = nullptr;
};

struct MessageQueue : Wakeable, std::enable_shared_from_this<MessageQueue> {
    explicit MessageQueue(DWORD owner) : threadId(owner) {}
    const DWORD threadId;
    bool alive QX_GUARDED_BY(mutex) = true;  // false once the thread has ended
    std::deque<MSG> posted QX_GUARDED_BY(mutex);
    std::deque<std::shared_ptr<SentMessage>> sent QX_GUARDED_BY(mutex);
    bool quitRequested QX_GUARDED_BY(mutex) = false;
    int quitCode QX_GUARDED_BY(mutex) = 0;
    std::map<UINT_PTR, Timer> timers QX_GUARDED_BY(mutex);  // thread timers, by id
    // Bounded (oldest dropped first): killed timers whose messages may still be dispatched,
    // and the WM_TIMER messages of killed timers that a PM_NOREMOVE peek had left in the queue.
    std::deque<RetiredTimer> retired QX_GUARDED_BY(mutex);
    std::deque<MSG> killedTimerMessages QX_GUARDED_BY(mutex);
};

// The calling thread's queue; with create, made on first use. Null when the thread has no
// queue (or is ending).
std::shared_ptr<MessageQueue> CurrentQueue(bool create);
// The queue of a live thread, or null.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId);
// Whether some live queue holds a message (posted or sent) or a quit request not yet taken.
bool AnyQueueHasWork();

// Sending to another thread, in three steps: PrepareReply picks what the sender will sleep
// on (its own queue when it has one); Enqueue hands the message to the target (false when
// the target's thread has ended); AwaitReply waits until it ran there or was cancelled,
// serving messages sent to the calling thread meanwhile.
void PrepareReply(SentMessage& message);
bool Enqueue(const std::shared_ptr<MessageQueue>& target,
             const std::shared_ptr<SentMessage>& message);
void AwaitReply(SentMessage& message, LRESULT* result);
// Marks a sent message done and wakes its sender. Call with no lock held.
void Complete(const std::shared_ptr<SentMessage>& message, LRESULT result);
// Runs a sent message on the calling (target) thread and completes it.
void RunSent(const std::shared_ptr<SentMessage>& message);

// Windows.
struct WindowInfo {
    HWND hwnd = nullptr;
    WNDPROC proc = nullptr;
    ATOM classAtom = 0;
    std::wstring title;  // the window name given at creation
    DWORD threadId = 0;
    std::shared_ptr<MessageQueue> queue;
    std::atomic<bool> destroying{false};
};
std::shared_ptr<WindowInfo> LookupWindow(HWND hwnd);
// Runs `action` under the window registry's lock if the window is there; false otherwise.
bool WithLiveWindow(HWND hwnd, const std::function<void()>& action);
// Called on a thread's way out: its windows go, without WM_DESTROY.
void DropThreadWindows(DWORD threadId);

// Device notifications.
bool RegistrationLive(HDEVNOTIFY registration);
// Drops the registrations of a window that is gone; tells the device-event seam.
void DropWindowRegistrations(HWND hwnd);

// Forgets the ids of a queue's timers (thread end).
void ReleaseTimerIds(const std::map<UINT_PTR, Timer>& timers);
// Takes a timer out of its queue as KillTimer does: a message of it that was already
// retrieved, or peeked and left in the queue, stays deliverable.
void RetireTimer(MessageQueue& queue, std::map<UINT_PTR, Timer>::iterator timer)
    QX_REQUIRES(queue.mutex);
// Whether DispatchMessageW may call a WM_TIMER's lParam on the calling thread: the
// procedure of one of the thread's live timers, or of the killed timer that produced it.
bool TimerProcCallable(const MSG& msg);

}  // namespace core
}  // namespace platform
