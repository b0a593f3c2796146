// Thread message queues: creation on the first message call, posting, retrieval with sent
// messages first and timers last, sending across threads, and the end of a thread.
#include <algorithm>
#include <atomic>
#include <random>
#include <unordered_map>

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

// The thread-message-only filter of GetMessageW / PeekMessageW.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

struct QueueRegistry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;  // guarded by mutex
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
    std::mutex mutex;
    std::map<UINT_PTR, Owner> ids;  // guarded by mutex
    UINT_PTR cursor = 0;            // guarded by mutex; the id handed out last, 0 at first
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
        std::lock_guard<std::mutex> lock(Queues().mutex);
        Queues().queues.erase(queue->threadId);
    }
    std::deque<std::shared_ptr<SentMessage>> unserved;
    std::map<TimerKey, Timer> timers;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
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
bool Retrieve(MessageQueue& queue, MSG* out, HWND hwnd, UINT filterMin, UINT filterMax,
              bool remove, bool wait) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        if (!queue.sent.empty()) {
            std::shared_ptr<SentMessage> message = std::move(queue.sent.front());
            queue.sent.pop_front();
            lock.unlock();
            RunSent(message);
            lock.lock();
            continue;
        }
        auto posted = std::find_if(queue.posted.begin(), queue.posted.end(), [&](const MSG& m) {
            return WindowMatches(m.hwnd, hwnd) && InRange(m.message, filterMin, filterMax);
        });
        if (posted != queue.posted.end()) {
            *out = *posted;
            if (remove) queue.posted.erase(posted);
            return true;
        }
        if (queue.quitRequested && InRange(WM_QUIT, filterMin, filterMax)) {
            *out = MSG{};
            out->message = WM_QUIT;
            out->wParam = static_cast<WPARAM>(queue.quitCode);
            out->time = GetTickCount();
            if (remove) queue.quitRequested = false;
            return true;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point earliest = Clock::time_point::max();
        if (InRange(WM_TIMER, filterMin, filterMax)) {
            for (auto& entry : queue.timers) {
                if (!WindowMatches(entry.first.first, hwnd)) continue;
                Timer& timer = entry.second;
                if (timer.due <= now) {
                    *out = MSG{};
                    out->hwnd = entry.first.first;
                    out->message = WM_TIMER;
                    out->wParam = entry.first.second;
                    out->lParam = reinterpret_cast<LPARAM>(timer.proc);
                    out->time = GetTickCount();
                    out->lPrivate = timer.serial;
                    // The next period starts now: a late timer never piles up messages.
                    if (remove) timer.due = now + std::chrono::milliseconds(timer.elapse);
                    return true;
                }
                earliest = std::min(earliest, timer.due);
            }
        }
        if (!wait) return false;
        if (earliest == Clock::time_point::max())
            queue.cv.wait(lock);
        else
            queue.cv.wait_until(lock, earliest);
    }
}

bool Post(const std::shared_ptr<MessageQueue>& queue, HWND hwnd, UINT message, WPARAM wParam,
          LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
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
    queue->cv.notify_all();
    return true;
}

// The next free thread timer id after the cursor, round the range; 0 when every id is in
// use. Caller holds TimerIds().mutex.
UINT_PTR NextFreeTimerId(TimerIdRegistry& registry) {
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
    std::lock_guard<std::mutex> lock(Queues().mutex);
    Queues().queues[holder.queue->threadId] = holder.queue;
    return holder.queue;
}

std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId) {
    std::lock_guard<std::mutex> lock(Queues().mutex);
    auto it = Queues().queues.find(threadId);
    return it == Queues().queues.end() ? nullptr : it->second;
}

void Complete(const std::shared_ptr<SentMessage>& message, LRESULT result) {
    {
        std::lock_guard<std::mutex> lock(message->reply->mutex);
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
    if (deliver) result = window->proc(message->hwnd, message->message, message->wParam,
                                       message->lParam);
    Complete(message, result);
}

void PrepareReply(SentMessage& message) {
    std::shared_ptr<MessageQueue> own = CurrentQueue(false);
    message.reply = own ? std::static_pointer_cast<Wakeable>(own) : std::make_shared<Wakeable>();
}

bool Enqueue(const std::shared_ptr<MessageQueue>& target,
             const std::shared_ptr<SentMessage>& message) {
    {
        std::lock_guard<std::mutex> lock(target->mutex);
        if (!target->alive) return false;
        target->sent.push_back(message);
    }
    target->cv.notify_all();
    return true;
}

void AwaitReply(SentMessage& message, LRESULT* result) {
    std::shared_ptr<MessageQueue> own = CurrentQueue(false);
    Wakeable& reply = *message.reply;
    std::unique_lock<std::mutex> lock(reply.mutex);
    while (!message.done) {
        // Serve what other threads send to this one, so that two threads sending to each
        // other do not wait for each other forever.
        if (own && &reply == static_cast<Wakeable*>(own.get()) && !own->sent.empty()) {
            std::shared_ptr<SentMessage> incoming = std::move(own->sent.front());
            own->sent.pop_front();
            lock.unlock();
            RunSent(incoming);
            lock.lock();
            continue;
        }
        reply.cv.wait(lock);
    }
    *result = message.result;
}

void ReleaseTimerIds(const std::map<TimerKey, Timer>& timers) {
    std::lock_guard<std::mutex> lock(TimerIds().mutex);
    for (const auto& entry : timers) {
        if (entry.first.first != nullptr) continue;
        auto it = TimerIds().ids.find(entry.first.second);
        if (it != TimerIds().ids.end() && it->second.serial == entry.second.serial)
            TimerIds().ids.erase(it);
    }
}

bool TimerLive(const MSG& msg) {
    std::shared_ptr<MessageQueue> queue = CurrentQueue(false);
    if (!queue) return false;
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto it = queue->timers.find(TimerKey(msg.hwnd, msg.wParam));
    return it != queue->timers.end() && it->second.serial == msg.lPrivate;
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
    return Retrieve(*queue, msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0,
                    false)
               ? TRUE
               : FALSE;
}

BOOL TranslateMessage(const MSG*) {
    // There is no keyboard input, so nothing is ever translated.
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (msg == nullptr) return 0;
    if (msg->message == WM_TIMER && (msg->lParam != 0 || msg->lPrivate != 0)) {
        // A timer killed since the message was retrieved delivers nothing; a WM_TIMER that
        // no live timer of this thread produced never gets its lParam called.
        if (!TimerLive(*msg)) return 0;
        if (msg->lParam != 0) {
            TIMERPROC proc = reinterpret_cast<TIMERPROC>(msg->lParam);
            proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
            return 0;
        }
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
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->quitRequested = true;
        queue->quitCode = exitCode;
    }
    queue->cv.notify_all();
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerProc) {
    std::shared_ptr<MessageQueue> queue;
    if (hwnd != nullptr) {
        std::shared_ptr<WindowInfo> window = LookupWindow(hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // A window's timers are driven by its own thread's message loop.
        if (window->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        queue = window->queue;
    } else {
        queue = CurrentQueue(true);
        if (!queue) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return 0;
        }
    }
    Timer timer;
    timer.elapse = ClampElapse(elapse);
    timer.proc = timerProc;
    timer.due = Clock::now() + std::chrono::milliseconds(timer.elapse);

    if (hwnd != nullptr) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        Timer& slot = queue->timers[TimerKey(hwnd, idEvent)];
        timer.serial = slot.serial != 0 ? slot.serial : gNextTimerSerial.fetch_add(1);
        slot = timer;
        return 1;
    }

    TimerIdRegistry& registry = TimerIds();
    std::lock_guard<std::mutex> idLock(registry.mutex);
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
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->timers[TimerKey(nullptr, id)] = timer;
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
    if (hwnd != nullptr) {
        std::shared_ptr<WindowInfo> window = LookupWindow(hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        std::lock_guard<std::mutex> lock(window->queue->mutex);
        if (window->queue->timers.erase(TimerKey(hwnd, idEvent)) == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return TRUE;
    }
    // The id lock is held until the timer is gone from its queue, so the id cannot be handed
    // to a new timer in between.
    TimerIdRegistry& registry = TimerIds();
    std::lock_guard<std::mutex> idLock(registry.mutex);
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
        std::lock_guard<std::mutex> lock(queue->mutex);
        auto timer = queue->timers.find(TimerKey(nullptr, idEvent));
        if (timer != queue->timers.end() && timer->second.serial == owner.serial)
            queue->timers.erase(timer);
    }
    return TRUE;
}
