// Thread message queues: creation on the first message call, posting, retrieval with sent
// messages first and timers last, sending across threads, and the end of a thread.
#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <unordered_map>

#include "platform/Mutex.h"
#include "platform/core/CoreClock.h"
#include "platform/core/CoreThread.h"
#include "platform/core/Messaging.h"
#include "platform/win/Kernel.h"

namespace platform {
namespace core {
namespace {

// Windows' limit on posted messages waiting in one queue; a post beyond it fails.
const std::size_t kPostedMessageLimit = 10000;
// Windows' window of valid timer periods (USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM).
const UINT kTimerMinimum = 10;
const UINT kTimerMaximum = 0x7FFFFFFF;
// Thread timer ids come from this range, above the small event ids code passes to SetTimer.
const UINT_PTR kFirstTimerId = 0x100;
const UINT_PTR kLastTimerId = 0x7FFF;
// How many killed timers a queue remembers for messages of theirs still to be dispatched,
// and how many of their peeked messages it keeps; a loop dispatches what it retrieved long
// before this many timers are killed in between.
const std::size_t kRetiredTimerLimit = 64;

// The thread-message-only filter of GetMessageW / PeekMessageW.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

struct QueueRegistry {
    QX::Mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues QX_GUARDED_BY(mutex);
};
// Leaked on purpose (as all registries here): threads end during static destruction too.
QueueRegistry& Queues() {
    static QueueRegistry* registry = new QueueRegistry;
    return *registry;
}

// Thread timer ids, unique in the process so that an id names one timer wherever it is
// looked up. Handed out round the range from a cursor that starts at a random point, so a
// just-killed id is not handed out again at once and no code can lean on the order.
struct TimerIdRegistry {
    struct Owner {
        DWORD threadId;
        DWORD serial;
    };
    QX::Mutex mutex;
    std::map<UINT_PTR, Owner> ids QX_GUARDED_BY(mutex);
    UINT_PTR cursor QX_GUARDED_BY(mutex) = 0;  // the id handed out last, 0 at first
};
TimerIdRegistry& TimerIds() {
    static TimerIdRegistry* registry = new TimerIdRegistry;
    return *registry;
}
std::atomic<DWORD> gNextTimerSerial{1};

void EndThreadQueue(const std::shared_ptr<MessageQueue>& queue);

// Owns the thread's queue; its destructor runs as the thread ends.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    ~QueueHolder() {
        if (queue) EndThreadQueue(queue);
    }
};
// Trivially destructible companions: readable while thread_local destructors run.
thread_local MessageQueue* tQueue = nullptr;  // observer of the holder's queue
thread_local bool tQueueEnded = false;

void EndThreadQueue(const std::shared_ptr<MessageQueue>& queue) {
    tQueueEnded = true;
    tQueue = nullptr;
    {
        QX::MutexLock lock(Queues().mutex);
        Queues().queues.erase(queue->threadId);
    }
    std::deque<std::shared_ptr<SentMessage>> unserved;
    std::map<UINT_PTR, Timer> timers;
    {
        QX::MutexLock lock(queue->mutex);
        queue->alive = false;
        unserved.swap(queue->sent);
        queue->posted.clear();
        timers.swap(queue->timers);
    }
    // Senders waiting on this thread get 0 instead of waiting forever.
    for (auto& message : unserved) Complete(message, 0);
    ReleaseTimerIds(timers);
    DropThreadWindows(queue->threadId);
}

bool InRange(UINT message, UINT filterMin, UINT filterMax) {
    if (filterMin == 0 && filterMax == 0) return true;
    return message >= filterMin && message <= filterMax;
}

bool WindowMatches(HWND messageWindow, HWND filter) {
    if (filter == nullptr) return true;
    if (filter == kThreadMessagesOnly) return messageWindow == nullptr;
    return messageWindow == filter;
}

DWORD ClampElapse(UINT elapse) {
    return std::min(std::max(elapse, kTimerMinimum), kTimerMaximum);
}

// Retrieval shared by GetMessageW and PeekMessageW. Order as on Windows: sent messages,
// posted messages, the quit request, then due timers. Returns false only when !wait and
// nothing is there.
bool Retrieve(MessageQueue& queue, MSG* out, HWND hwnd, UINT filterMin, UINT filterMax, bool remove,
              bool wait) {
    QX::MutexLock lock(queue.mutex);
    for (;;) {
        if (!queue.sent.empty()) {
            std::shared_ptr<SentMessage> message = std::move(queue.sent.front());
            queue.sent.pop_front();
            lock.Unlock();
            RunSent(message);
            lock.Lock();
            continue;
        }
        auto posted = std::find_if(queue.posted.begin(), queue.posted.end(), [&](const MSG& m) {
            return WindowMatches(m.hwnd, hwnd) && InRange(m.message, filterMin, filterMax);
        });
        if (posted != queue.posted.end()) {
            *out = *posted;
            if (remove) queue.posted.erase(posted);
            NoteActivity();
            return true;
        }
        if (queue.quitRequested && InRange(WM_QUIT, filterMin, filterMax)) {
            *out = MSG{};
            out->message = WM_QUIT;
            out->wParam = static_cast<WPARAM>(queue.quitCode);
            out->time = GetTickCount();
            if (remove) queue.quitRequested = false;
            NoteActivity();
            return true;
        }
        const Clock::time_point now = ClockNow();
        Clock::time_point earliest = Clock::time_point::max();
        // Timers are the thread's: their messages have no window.
        if (InRange(WM_TIMER, filterMin, filterMax) && WindowMatches(nullptr, hwnd)) {
            if (!queue.killedTimerMessages.empty()) {
                *out = queue.killedTimerMessages.front();
                if (remove) queue.killedTimerMessages.pop_front();
                NoteActivity();
                return true;
            }
            for (auto& entry : queue.timers) {
                Timer& timer = entry.second;
                if (timer.due <= now) {
                    *out = MSG{};
                    out->message = WM_TIMER;
                    out->wParam = entry.first;
                    out->lParam = reinterpret_cast<LPARAM>(timer.proc);
                    out->time = GetTickCount();
                    out->lPrivate = timer.serial;
                    if (remove) {
                        // The next period starts now: a late timer never piles up messages.
                        timer.due = now + std::chrono::milliseconds(timer.elapse);
                        timer.retrieved = true;
                        timer.peeked = false;
                    } else {
                        // Posted by this peek, as far as KillTimer is concerned.
                        timer.peeked = true;
                    }
                    NoteActivity();
                    return true;
                }
                earliest = std::min(earliest, timer.due);
            }
        }
        if (!wait) return false;
        if (earliest == Clock::time_point::max())
            lock.Wait(queue.cv);
        else
            WaitUntil(queue.cv, lock, earliest);
    }
}

// The system messages whose parameters carry a pointer: the poster's memory may be gone by
// the time the message is read, so they can only be sent.
bool CarriesPointer(UINT message, WPARAM wParam) {
    switch (message) {
        case WM_CREATE:
        case WM_NCCREATE:
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_COPYDATA:
            return true;
        case WM_DEVICECHANGE:
            return (wParam & 0x8000) != 0;  // the events that come with a DEV_BROADCAST record
        default:
            return false;
    }
}

bool Post(const std::shared_ptr<MessageQueue>& queue, HWND hwnd, UINT message, WPARAM wParam,
          LPARAM lParam) {
    if (CarriesPointer(message, wParam)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return false;
    }
    {
        QX::MutexLock lock(queue->mutex);
        if (!queue->alive) {
            SetLastError(hwnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
            return false;
        }
        if (queue->posted.size() >= kPostedMessageLimit) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        MSG msg{};
        msg.hwnd = hwnd;
        msg.message = message;
        msg.wParam = wParam;
        msg.lParam = lParam;
        msg.time = GetTickCount();
        queue->posted.push_back(msg);
    }
    NoteActivity();
    queue->cv.notify_all();
    return true;
}

// The next free thread timer id after the cursor, round the range; 0 when every id is in
// use.
UINT_PTR NextFreeTimerId(TimerIdRegistry& registry) QX_REQUIRES(registry.mutex) {
    constexpr UINT_PTR kCount = kLastTimerId - kFirstTimerId + 1;
    if (registry.cursor == 0) {
        std::random_device seed;
        registry.cursor = kFirstTimerId + seed() % kCount;
    }
    UINT_PTR candidate = registry.cursor;
    for (UINT_PTR tried = 0; tried < kCount; ++tried) {
        candidate = candidate >= kLastTimerId ? kFirstTimerId : candidate + 1;
        if (registry.ids.count(candidate) == 0) {
            registry.cursor = candidate;
            return candidate;
        }
    }
    return 0;
}

}  // namespace

std::shared_ptr<MessageQueue> CurrentQueue(bool create) {
    if (tQueue) return tQueue->shared_from_this();
    if (!create || tQueueEnded) return nullptr;
    thread_local QueueHolder holder;
    holder.queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
    tQueue = holder.queue.get();
    QX::MutexLock lock(Queues().mutex);
    Queues().queues[holder.queue->threadId] = holder.queue;
    return holder.queue;
}

std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId) {
    QX::MutexLock lock(Queues().mutex);
    auto it = Queues().queues.find(threadId);
    return it == Queues().queues.end() ? nullptr : it->second;
}

bool AnyQueueHasWork() {
    QX::MutexLock lock(Queues().mutex);
    for (const auto& entry : Queues().queues) {
        MessageQueue& queue = *entry.second;
        QX::MutexLock queueLock(queue.mutex);
        if (!queue.posted.empty() || !queue.sent.empty() || queue.quitRequested ||
            !queue.killedTimerMessages.empty())
            return true;
    }
    return false;
}

namespace {
const bool kQueuesProbed = (AddWorkProbe(&AnyQueueHasWork), true);
}  // namespace

void Complete(const std::shared_ptr<SentMessage>& message, LRESULT result) {
    {
        QX::MutexLock lock(message->reply->mutex);
        message->done = true;
        message->result = result;
    }
    message->reply->cv.notify_all();
}

void RunSent(const std::shared_ptr<SentMessage>& message) {
    LRESULT result = 0;
    std::shared_ptr<WindowInfo> window = LookupWindow(message->hwnd);
    bool deliver = window && window->threadId == GetCurrentThreadId() &&
                   (message->registration == nullptr || RegistrationLive(message->registration));
    if (deliver)
        result = window->proc(message->hwnd, message->message, message->wParam, message->lParam);
    Complete(message, result);
}

void PrepareReply(SentMessage& message) {
    std::shared_ptr<MessageQueue> own = CurrentQueue(false);
    message.reply = own ? std::static_pointer_cast<Wakeable>(own) : std::make_shared<Wakeable>();
}

bool Enqueue(const std::shared_ptr<MessageQueue>& target,
             const std::shared_ptr<SentMessage>& message) {
    {
        QX::MutexLock lock(target->mutex);
        if (!target->alive) return false;
        target->sent.push_back(message);
    }
    NoteActivity();
    target->cv.notify_all();
    return true;
}

void AwaitReply(SentMessage& message, LRESULT* result) {
    std::shared_ptr<MessageQueue> own = CurrentQueue(false);
    Wakeable& reply = *message.reply;
    QX::MutexLock lock(message.reply->mutex);
    while (!message.done) {
        // Serve what other threads send to this one, so that two threads sending to each
        // other do not wait for each other forever. The reply is then the own queue, and
        // the mutex held is the queue's.
        if (own && &reply == static_cast<Wakeable*>(own.get())) {
            own->mutex.AssertHeld();
            if (!own->sent.empty()) {
                std::shared_ptr<SentMessage> incoming = std::move(own->sent.front());
                own->sent.pop_front();
                lock.Unlock();
                RunSent(incoming);
                lock.Lock();
                continue;
            }
        }
        lock.Wait(reply.cv);
    }
    *result = message.result;
}

void ReleaseTimerIds(const std::map<UINT_PTR, Timer>& timers) {
    QX::MutexLock lock(TimerIds().mutex);
    for (const auto& entry : timers) {
        auto it = TimerIds().ids.find(entry.first);
        if (it != TimerIds().ids.end() && it->second.serial == entry.second.serial)
            TimerIds().ids.erase(it);
    }
}

void RetireTimer(MessageQueue& queue, std::map<UINT_PTR, Timer>::iterator timer) {
    const Timer& gone = timer->second;
    if (gone.proc != nullptr && (gone.retrieved || gone.peeked)) {
        if (queue.retired.size() >= kRetiredTimerLimit) queue.retired.pop_front();
        queue.retired.push_back(RetiredTimer{timer->first, gone.serial, gone.proc});
    }
    if (gone.peeked) {
        if (queue.killedTimerMessages.size() >= kRetiredTimerLimit)
            queue.killedTimerMessages.pop_front();
        MSG left{};
        left.message = WM_TIMER;
        left.wParam = timer->first;
        left.lParam = reinterpret_cast<LPARAM>(gone.proc);
        left.time = GetTickCount();
        left.lPrivate = gone.serial;
        queue.killedTimerMessages.push_back(left);
    }
    queue.timers.erase(timer);
}

bool TimerProcCallable(const MSG& msg) {
    std::shared_ptr<MessageQueue> queue = CurrentQueue(false);
    if (!queue) return false;
    const TIMERPROC proc = reinterpret_cast<TIMERPROC>(msg.lParam);
    QX::MutexLock lock(queue->mutex);
    for (const auto& entry : queue->timers)
        if (entry.second.proc == proc) return true;
    // Serials are never 0, so a message posted by hand (lPrivate 0) never matches here.
    if (msg.hwnd != nullptr) return false;
    for (const RetiredTimer& gone : queue->retired)
        if (gone.serial == msg.lPrivate && gone.id == msg.wParam && gone.proc == proc) return true;
    return false;
}

}  // namespace core
}  // namespace platform

using namespace platform::core;

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hwnd != nullptr && hwnd != kThreadMessagesOnly && !LookupWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    std::shared_ptr<MessageQueue> queue = CurrentQueue(true);
    if (!queue) {  // the thread is ending
        SetLastError(ERROR_INVALID_THREAD_ID);
        return -1;
    }
    Retrieve(*queue, msg, hwnd, filterMin, filterMax, true, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hwnd != nullptr && hwnd != kThreadMessagesOnly && !LookupWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::shared_ptr<MessageQueue> queue = CurrentQueue(true);
    if (!queue) return FALSE;
    return Retrieve(*queue, msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, false)
               ? TRUE
               : FALSE;
}

BOOL TranslateMessage(const MSG*) {
    // There is no keyboard input, so nothing is ever translated.
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (msg == nullptr) return 0;
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        // Windows calls lParam only if it is the procedure of a timer of the process: any
        // other address in a posted WM_TIMER would run whatever its sender chose. Here the
        // timers are the calling thread's; a message that a timer produced before KillTimer
        // still reaches that timer's procedure.
        if (!TimerProcCallable(*msg)) return 0;
        TIMERPROC proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (msg->hwnd == nullptr) return 0;  // a thread message has no procedure
    std::shared_ptr<WindowInfo> window = LookupWindow(msg->hwnd);
    if (!window || window->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return window->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // A thread posting to itself has made a USER call, which gives it its queue on Windows.
    std::shared_ptr<MessageQueue> queue =
        threadId == GetCurrentThreadId() ? CurrentQueue(true) : QueueOfThread(threadId);
    if (!queue) {
        // Windows may have given the id to a newer thread, which would get the message.
        if (ThreadIdEnded(threadId))
            AbortOnMisuse("PostThreadMessageW",
                          "thread " + std::to_string(threadId) + " has ended");
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return Post(queue, nullptr, message, wParam, lParam) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (hwnd == nullptr) {
        // As documented: a null window posts a thread message to the calling thread.
        return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    }
    std::shared_ptr<WindowInfo> window = LookupWindow(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return Post(window->queue, hwnd, message, wParam, lParam) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
    std::shared_ptr<MessageQueue> queue = CurrentQueue(true);
    if (!queue) return;
    {
        QX::MutexLock lock(queue->mutex);
        queue->quitRequested = true;
        queue->quitCode = exitCode;
    }
    NoteActivity();
    queue->cv.notify_all();
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerProc) {
    if (hwnd != nullptr) {  // only thread timers here
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    std::shared_ptr<MessageQueue> queue = CurrentQueue(true);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return 0;
    }
    Timer timer;
    timer.elapse = ClampElapse(elapse);
    timer.proc = timerProc;
    timer.due = platform::ClockNow() + std::chrono::milliseconds(timer.elapse);

    TimerIdRegistry& registry = TimerIds();
    QX::MutexLock idLock(registry.mutex);
    UINT_PTR id;
    auto existing = registry.ids.find(idEvent);
    if (idEvent != 0 && existing != registry.ids.end() &&
        existing->second.threadId == queue->threadId) {
        // Replacing a live timer of this thread keeps its id and its identity.
        id = idEvent;
        timer.serial = existing->second.serial;
    } else {
        id = NextFreeTimerId(registry);
        if (id == 0) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return 0;
        }
        timer.serial = gNextTimerSerial.fetch_add(1);
        registry.ids[id] = TimerIdRegistry::Owner{queue->threadId, timer.serial};
    }
    QX::MutexLock lock(queue->mutex);
    queue->timers[id] = timer;
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
    if (hwnd != nullptr) {  // only thread timers here
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // The id lock is held until the timer is gone from its queue, so the id cannot be handed
    // to a new timer in between.
    TimerIdRegistry& registry = TimerIds();
    QX::MutexLock idLock(registry.mutex);
    auto it = registry.ids.find(idEvent);
    // As on Windows, a thread timer is found only among the calling thread's own: another
    // thread's timer is not killed and keeps running.
    if (it == registry.ids.end() || it->second.threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const TimerIdRegistry::Owner owner = it->second;
    registry.ids.erase(it);
    if (std::shared_ptr<MessageQueue> queue = QueueOfThread(owner.threadId)) {
        QX::MutexLock lock(queue->mutex);
        auto timer = queue->timers.find(idEvent);
        if (timer != queue->timers.end() && timer->second.serial == owner.serial)
            RetireTimer(*queue, timer);
    }
    return TRUE;
}
