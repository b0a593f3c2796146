#include "netcom/McuHandlerWrap.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "netinfo/NetcomLog.h"
#include "platform/Mutex.h"

namespace {

// Distinct callers that one pending request answers besides its slot's (a bound of its own:
// callers are functions of the program, a handful at most). A plain array: no container of
// function pointers, whose template code would land among the library's exports.
constexpr std::size_t kMaxAlsoWaiting = 8;
struct Waiters {
    void (*callbacks[kMaxAlsoWaiting])() = {};
    std::size_t count = 0;

    bool Has(void (*callback)()) const {
        for (std::size_t i = 0; i < count; ++i)
            if (callbacks[i] == callback) return true;
        return false;
    }
    void Add(void (*callback)()) {
        if (count < kMaxAlsoWaiting && !Has(callback)) callbacks[count++] = callback;
    }
};

struct WrapState {
    // Held across each start-up's launch and across each whole shutdown (threads joined,
    // the link's use released), so a start-up never sees the state of a shutdown half done:
    // it waits until the link is idle in fact. Taken before `lock`; never held while a
    // callback runs, and never taken by the link's own threads (a shutdown joins them).
    QX::Mutex startStopLock QX_ACQUIRED_BEFORE(lock);
    QX::Mutex lock;  // also held across every start, stop and request
    std::atomic<bool> starting{false};
    std::atomic<bool> started{false};
    // A removal came while the start-up was in flight: its success must not leave the
    // departed device's link up.
    std::atomic<bool> shutdownPending{false};
    // The read thread ended by itself (a failed read, no shutdown asked for): the link is
    // up in name only until it is shut down and started again.
    std::atomic<bool> linkLost{false};
    std::atomic<PfnMcuLinkLostCB> linkLostSlot{nullptr};
    std::shared_ptr<McuMsgLoop> loop QX_GUARDED_BY(lock);                 // the only owner
    std::shared_ptr<McuStartupThread> startupThread QX_GUARDED_BY(lock);  // the only owner
    std::atomic<PfnMcuStartupCB> startupSlot{nullptr};
    McuRequests::Slots slots;  // the callback of each kind's request in flight
    // One per request code, taken by a reporter across its claim and its callback, so that
    // an answer and a timeout of the same kind reach the service in the order they claimed.
    QX::Mutex reportLock[McuMsgLoop::kCodeCount];
    // A request of the code is posted and has not reported yet (since the tick count): a new
    // request of that kind is not posted again, it waits for the pending one's answer. The
    // callers of the requests it covers, when they differ from the slot's, hear it too.
    bool pending[McuMsgLoop::kCodeCount] QX_GUARDED_BY(lock) = {};
    DWORD pendingSince[McuMsgLoop::kCodeCount] QX_GUARDED_BY(lock) = {};
    Waiters alsoWaiting[McuMsgLoop::kCodeCount] QX_GUARDED_BY(lock);
    // For McuGetLinkStats.
    std::atomic<bool> answered{false};
    std::atomic<DWORD> lastAnswerTick{0};
    std::atomic<std::uint64_t> timeouts[McuMsgLoop::kCodeCount] = {};
};

// Never destroyed: the link's threads may still report while the process exits.
WrapState& State() {
    static WrapState* state = new WrapState();
    return *state;
}

// The latest start-up thread stays with the wrapper after it has finished, until the next
// start-up or a shutdown replaces it; at process exit nobody else would join it. Join it
// then if it has finished (instant); one still detecting is left alone, not waited for.
void JoinFinishedStartupAtExit() {
    WrapState& w = State();
    std::shared_ptr<McuStartupThread> finished;
    {
        QX::MutexLock guard(w.lock);
        if (w.startupThread && !w.startupThread->IsRunning()) finished = std::move(w.startupThread);
    }
    finished.reset();
}

// The wrapper's reporters, the only ones its loops call.
McuReporters WrapReporters() {
    McuReporters r;
    r.checkBoard = &McuReportCheckBoard;
    r.ip = &McuReportIp;
    r.ssid = &McuReportSsid;
    r.mac = &McuReportMac;
    r.netType = &McuReportNetworkType;
    r.netState = &McuReportNetworkState;
    return r;
}

void ShutdownLocked(WrapState& w) QX_REQUIRES(w.startStopLock);

// A pending request that has not reported long after its timeout (its timer could not be
// armed, say) covers new ones no longer.
constexpr DWORD kPendingLimitMs = 2 * kMcuRequestTimeoutSeconds * 1000;

// No request is pending any more (the loop that held them is gone).
void ClearPendingLocked(WrapState& w) QX_REQUIRES(w.lock) {
    for (int code = 0; code < McuMsgLoop::kCodeCount; ++code) {
        w.pending[code] = false;
        w.alsoWaiting[code] = Waiters{};
    }
}

template <class Kind>
void Request(typename Kind::Callback callback, typename Kind::Callback reporter) {
    constexpr int code = Kind::code;
    WrapState& w = State();
    QX::MutexLock guard(w.lock);
    if (!w.started.load()) return;
    if (w.pending[code] && GetTickCount() - w.pendingSince[code] < kPendingLimitMs) {
        // Covered by the request on its way: its answer goes to this caller as well.
        if (callback != nullptr && callback != SlotOf<Kind>(w.slots).load())
            w.alsoWaiting[code].Add(reinterpret_cast<void (*)()>(callback));
        return;
    }
    w.alsoWaiting[code] = Waiters{};
    SlotOf<Kind>(w.slots).exchange(callback);
    if (!w.loop || !w.loop->IsRunning()) return;
    if (!PostThreadMessageW(w.loop->LoopThreadId(), kMcuRequestMessage + code,
                            reinterpret_cast<WPARAM>(reporter), kMcuRequestTimeoutSeconds)) {
        NETCOM_LOG("McuHandlerWrap", Kind::requestName, qxlog::kFailure)
            << "PostThreadMessageW failed, lastError: " << GetLastError();
        return;
    }
    w.pending[code] = true;
    w.pendingSince[code] = GetTickCount();
}

// Cancels the code's timeout and takes the slot's callback (only read for a kind that keeps
// it). Null for a timeout that lost to its answer.
// The callbacks a report goes to: the slot's and those of the requests it covered.
template <class Callback>
struct Reported {
    Callback first = nullptr;
    Waiters also;
    template <class... Args>
    void Call(Args... args) const {
        if (first != nullptr) first(args...);
        for (std::size_t i = 0; i < also.count; ++i)
            reinterpret_cast<Callback>(also.callbacks[i])(args...);
    }
};

template <class Kind>
Reported<typename Kind::Callback> TakeForReport() {
    constexpr int code = Kind::code;
    WrapState& w = State();
    QX::MutexLock guard(w.lock);
    Reported<typename Kind::Callback> reported;
    const bool timeout = McuMsgLoop::InTimeoutOf(code);
    const bool mayReport = w.loop ? w.loop->CancelTimer(code) : !timeout;
    // Any answer shows the board alive, also one that comes after its request timed out.
    if (!timeout) {
        w.lastAnswerTick.store(GetTickCount());
        w.answered.store(true);
    }
    if (!mayReport) return reported;
    if (timeout) w.timeouts[code].fetch_add(1);
    w.pending[code] = false;
    reported.also = w.alsoWaiting[code];
    w.alsoWaiting[code] = Waiters{};
    std::atomic<typename Kind::Callback>& slot = SlotOf<Kind>(w.slots);
    reported.first = Kind::keepsCallback ? slot.load() : slot.exchange(nullptr);
    return reported;
}

// A reporter's body: the report lock of its kind across the claim and the callbacks.
template <class Kind, class... Args>
void Report(Args... args) {
    QX::MutexLock order(State().reportLock[Kind::code]);
    TakeForReport<Kind>().Call(args...);
}

// Takes one use of the link back; the last one stops the MCU manager (its read thread ends
// and the device closes). No wrapper lock may be held.
void ReleaseLinkUse() {
    McuHandlerState& s = McuHandler::Instance()->State();
    QX::MutexLock guard(s.lock);
    if (s.useCount == 1) {
        s.useCount = 0;
        s.mcu.Stop();
    } else if (s.useCount > 1) {
        --s.useCount;
    }
}

}  // namespace

void McuStartup(PfnMcuStartupCB cb) {
    NETCOM_LOG("McuHandlerWrap", "McuStartup", qxlog::kProgress) << "Start up";
    static std::once_flag atExit;
    std::call_once(atExit, [] {
        std::atexit(JoinFinishedStartupAtExit);
        McuHandler::Instance()->State().linkLostSlot.exchange(&McuReportLinkLost);
    });
    WrapState& w = State();
    // A shutdown under way on another thread (an earlier service's) ends first.
    QX::MutexLock startStop(w.startStopLock);
    // A link whose read thread has ended answers nothing: take it down and start afresh
    // instead of reporting it up.
    if (w.started.load() && w.linkLost.load()) {
        NETCOM_LOG("McuHandlerWrap", "McuStartup", qxlog::kProgress) << "link lost, restart";
        ShutdownLocked(w);
    }
    std::shared_ptr<McuStartupThread> previousStartup;
    std::shared_ptr<McuMsgLoop> previousLoop;
    std::shared_ptr<McuMsgLoop> failedLoop;  // this start-up's loop, when it failed
    bool failed = false;
    const char* failedThread = "";
    std::string failedWhy;
    {
        QX::MutexLock guard(w.lock);
        if (w.starting.load() || w.started.load()) {
            guard.Unlock();
            startStop.Unlock();
            if (w.started.load() && cb != nullptr) cb(true);
            return;
        }
        previousLoop = std::move(w.loop);
        ClearPendingLocked(w);
        w.loop = std::make_shared<McuMsgLoop>(WrapReporters());
        // Left from a failed start-up; stopped below, once the lock is released.
        previousStartup = std::move(w.startupThread);
        w.startupThread = std::make_shared<McuStartupThread>();
        w.startupSlot.exchange(cb);
        w.shutdownPending.exchange(false);
        w.linkLost.exchange(false);
        w.loop->Start();
        if (w.loop->IsRunning()) {
            w.startupThread->SetResultCallback(McuReportStartup);
            w.startupThread->Start();
        }
        w.starting.exchange(true);
        const bool loopFailed = !w.loop->IsRunning();
        if (loopFailed || !w.startupThread->StartError().empty()) {
            failedThread = loopFailed ? "MCU message loop" : "MCU start-up";
            failedWhy = loopFailed ? w.loop->StartError() : w.startupThread->StartError();
            // A thread of the link could not be created: this start-up fails like one that
            // found no MCU, and the service retries it while the MCU is attached.
            w.starting.exchange(false);
            w.startupSlot.exchange(nullptr);
            failed = true;
            failedLoop = std::move(w.loop);
        }
    }
    previousStartup.reset();
    previousLoop.reset();
    failedLoop.reset();  // posts its quit message and waits for its thread
    startStop.Unlock();
    if (failed) {
        NETCOM_LOG("McuHandlerWrap", "McuStartup", qxlog::kFailure)
            << "start-up failed: cannot create the " << failedThread << " thread: " << failedWhy;
        if (cb != nullptr) cb(false);
    }
}

void McuReportStartup(bool ok) {
    WrapState& w = State();
    std::shared_ptr<McuMsgLoop> failedLoop;
    PfnMcuStartupCB callback = nullptr;
    // The device left, or the read thread died, while the link was starting: the start-up
    // counts as failed, so the service retries it (device present) or waits for the next
    // arrival. Its use of the link goes back while the wrapper still says "starting", so
    // that no new start-up counts on the use that is about to go.
    bool undo = false;
    if (ok) {
        QX::MutexLock guard(w.lock);
        undo = w.shutdownPending.load() || w.linkLost.load();
    }
    if (undo) {
        NETCOM_LOG("McuHandlerWrap", "McuReportStartup", qxlog::kProgress)
            << "device lost while starting, link shut down";
        ReleaseLinkUse();
        ok = false;
    }
    {
        QX::MutexLock guard(w.lock);
        w.shutdownPending.exchange(false);
        w.linkLost.exchange(false);
        w.started.exchange(ok);
        w.starting.exchange(false);
        if (!ok) {
            failedLoop = std::move(w.loop);
            ClearPendingLocked(w);
        }
        callback = w.startupSlot.exchange(nullptr);
    }
    failedLoop.reset();  // posts its quit message and waits for its thread
    if (callback != nullptr) callback(ok);
}

void McuShutdown() {
    WrapState& w = State();
    QX::MutexLock startStop(w.startStopLock);
    ShutdownLocked(w);
}

namespace {

void ShutdownLocked(WrapState& w) {
    std::shared_ptr<McuStartupThread> startupThread;
    std::shared_ptr<McuMsgLoop> loop;
    {
        QX::MutexLock guard(w.lock);
        if (!w.started.load()) {
            // A start-up in flight finishes, but its success is undone (McuReportStartup).
            if (w.starting.load()) w.shutdownPending.exchange(true);
            return;
        }
        if (w.startupThread) w.startupThread->SetResultCallback(nullptr);
        startupThread = std::move(w.startupThread);
        loop = std::move(w.loop);
        ClearPendingLocked(w);
        // The other slots keep their callbacks until a new request of their kind.
        w.startupSlot.exchange(nullptr);
        McuRequests::ForEach([&w](auto kind) {
            using Kind = decltype(kind);
            if (Kind::clearedAtShutdown) SlotOf<Kind>(w.slots).exchange(nullptr);
        });
        w.starting.exchange(false);
        w.started.exchange(false);
        w.linkLost.exchange(false);
    }
    if (startupThread) startupThread->Stop();
    startupThread.reset();
    loop.reset();  // posts its quit message and waits for its thread
    ReleaseLinkUse();
    // A MAC list the board was still sending belongs to the device that left.
    McuHandler::DiscardMacList();
}

}  // namespace

void McuSetLinkLostCB(PfnMcuLinkLostCB cb) {
    State().linkLostSlot.exchange(cb);
}

void McuReportLinkLost() {
    WrapState& w = State();
    PfnMcuLinkLostCB callback = nullptr;
    {
        QX::MutexLock guard(w.lock);
        if (!w.started.load() && !w.starting.load()) return;
        w.linkLost.exchange(true);
        // While starting, McuReportStartup fails the start-up; the service hears of it there.
        if (w.started.load()) callback = w.linkLostSlot.load();
    }
    NETCOM_LOG("McuHandlerWrap", "McuReportLinkLost", qxlog::kFailure) << "MCU link lost";
    if (callback != nullptr) callback();
}

void McuCheckBoard(McuBoolCB callback) {
    // A new chain begins: MAC records left from an earlier list that never completed belong
    // to no list of this chain.
    McuHandler::DiscardMacList();
    Request<McuCheckBoardRequest>(callback, &McuReportCheckBoard);
}

void McuRequestIp(McuTextCB callback) {
    Request<McuIpRequest>(callback, &McuReportIp);
}

void McuRequestSsid(McuTextCB callback) {
    Request<McuSsidRequest>(callback, &McuReportSsid);
}

void McuRequestMac(McuListCB callback) {
    Request<McuMacRequest>(callback, &McuReportMac);
}

void McuRequestNetworkType(McuCodeCB callback) {
    Request<McuNetTypeRequest>(callback, &McuReportNetworkType);
}

void McuRequestNetworkState(McuCodeCB callback) {
    Request<McuNetStateRequest>(callback, &McuReportNetworkState);
}

void McuReportCheckBoard(bool isModel) {
    Report<McuCheckBoardRequest>(isModel);
}

void McuReportIp(const char* text, int length) {
    Report<McuIpRequest>(text, length);
}

void McuReportSsid(const char* text, int length) {
    Report<McuSsidRequest>(text, length);
}

void McuReportMac(const char* text, int length, char delimiter) {
    Report<McuMacRequest>(text, length, delimiter);
}

void McuReportNetworkType(int code) {
    Report<McuNetTypeRequest>(code);
}

void McuReportNetworkState(int code) {
    Report<McuNetStateRequest>(code);
}

McuLinkStats McuGetLinkStats() {
    WrapState& w = State();
    McuLinkStats stats;
    if (w.starting.load())
        stats.state = McuLinkStats::State::Starting;
    else if (w.started.load())
        stats.state = w.linkLost.load() ? McuLinkStats::State::Lost : McuLinkStats::State::Up;
    stats.answered = w.answered.load();
    stats.lastAnswerTick = w.lastAnswerTick.load();
    for (int code = 0; code < McuMsgLoop::kCodeCount; ++code)
        stats.timeouts[code] = w.timeouts[code].load();
    return stats;
}
