#include "mcu/McuMsgLoop.h"

#include <cstdio>
#include <limits>

#include "mcu/McuHandler.h"
#include "mcu/McuReport.h"
#include "netinfo/NetcomLog.h"
#include "platform/Mutex.h"

namespace {

constexpr int kPostRetryMs = 1;

// Tickets of armed requests; unique in the process, never 0.
std::atomic<std::uint64_t> gNextTicket{1};

// The loop whose thread this is, for gTimeout (a timer procedure has no object).
thread_local McuMsgLoop* tCurrentLoop = nullptr;

// While gTimeout has the reporter of a timed-out request run on the loop thread: which
// loop, code and ticket the timeout is for. CancelTimer, called by that reporter, claims
// the ticket.
struct TimeoutReport {
    const McuMsgLoop* loop;
    int code;
    std::uint64_t ticket;
};
constexpr TimeoutReport kNoTimeout{nullptr, -1, 0};
thread_local TimeoutReport tTimeout = kNoTimeout;

UINT TimeoutMs(LPARAM seconds) {
    constexpr LPARAM kMaxSeconds = std::numeric_limits<UINT>::max() / 1000;
    if (seconds < 0) seconds = 0;
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    return static_cast<UINT>(seconds) * 1000;
}

void StoreReporter(McuHandlerState& s, int code, WPARAM reporter) {
    McuRequests::With(code, [&](auto kind) {
        using Kind = decltype(kind);
        (s.*Kind::handlerSlot)
            .exchange(reinterpret_cast<typename Kind::Callback>(reinterpret_cast<void*>(reporter)));
    });
}

template <class Kind>
void ReportTimeout() {
    McuHandlerState& s = McuHandler::Instance()->State();
    if (typename Kind::Callback report = (s.*Kind::handlerSlot).load()) Kind::ReportTimeout(report);
    if constexpr (Kind::timeoutLog != nullptr)
        NETCOM_LOG("McuMsgLoop", "gTimeout", qxlog::kFailure) << Kind::timeoutLog;
}

}  // namespace

void gTimeout(HWND, UINT, UINT_PTR timerId, DWORD) {
    McuMsgLoop* loop = tCurrentLoop;
    if (loop == nullptr || timerId == 0) return;
    loop->loopThread.Check();
    // Only the codes of the request kinds are ever armed.
    for (int code = 0; code < McuMsgLoop::kCodeCount; ++code) {
        McuMsgLoop::Armed& armed = loop->armed[code];
        if (armed.timerId != timerId) continue;
        const std::uint64_t ticket = armed.ticket;
        // Reported once: the timer fires no more, whatever the reporter does.
        KillTimer(nullptr, timerId);
        armed = McuMsgLoop::Armed{};
        // The answer has taken the ticket already: it reported, the timeout does not.
        if (loop->timers[code].load() != ticket) return;
        tTimeout = TimeoutReport{loop, code, ticket};
        McuRequests::With(code, [](auto kind) { ReportTimeout<decltype(kind)>(); });
        tTimeout = kNoTimeout;
        return;
    }
    // The timer of a request cancelled meanwhile (its cancel is still on the way).
    KillTimer(nullptr, timerId);
}

bool McuMsgLoop::InTimeoutOf(int code) {
    return tTimeout.code == code;
}

McuMsgLoop::McuMsgLoop(const McuReporters& reporters)
    : QXNetcomUtils::Thread("MCU message loop"),
      reporters(reporters),
      readyEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

McuMsgLoop::~McuMsgLoop() {
    Stop();
    if (readyEvent != nullptr) CloseHandle(readyEvent);
}

void McuMsgLoop::Start() {
    if (running.load()) return;
    Thread::Start();
    // A thread that could not be created will never set the event.
    if (running.load() && readyEvent != nullptr) WaitForSingleObject(readyEvent, kReadyWaitMs);
}

void McuMsgLoop::Stop() {
    if (running.load()) PostQuit();
    Thread::Stop();
}

void McuMsgLoop::PostQuit() {
    // The id is published once the queue exists; a message posted before would be lost
    // and the join below would wait for ever.
    for (;;) {
        DWORD id = loopThreadId.load();
        if (id != 0 && PostThreadMessageW(id, kMcuQuitMessage, 0, 0)) return;
        if (!running.load()) return;  // the thread ended by itself
        Sleep(kPostRetryMs);
    }
}

bool McuMsgLoop::CancelTimer(int code) {
    if (code < 0 || code >= kCodeCount) return true;
    if (tTimeout.code == code) {
        // The reporter of a timeout: it may report only if its request is still armed here.
        const TimeoutReport timeout = tTimeout;
        tTimeout = kNoTimeout;
        if (timeout.loop != this) return false;
        std::uint64_t expected = timeout.ticket;
        return timers[code].compare_exchange_strong(expected, 0);
    }
    const std::uint64_t ticket = timers[code].exchange(0);
    if (ticket == 0) return true;
    if (tCurrentLoop == this) {
        loopThread.Check();
        if (armed[code].ticket == ticket) KillArmed(code);
        return true;
    }
    // Only the loop thread may kill its timers. Should the cancel not get there, the timer
    // fires and finds its ticket gone: it reports nothing and is killed then.
    PostThreadMessageW(loopThreadId.load(), kMcuCancelMessage, static_cast<WPARAM>(code),
                       static_cast<LPARAM>(ticket));
    return true;
}

void McuMsgLoop::KillArmed(int code) {
    timers[code].exchange(0);
    if (armed[code].timerId != 0) KillTimer(nullptr, armed[code].timerId);
    armed[code] = Armed{};
}

void McuMsgLoop::HandleCancel(const MSG& msg) {
    if (msg.wParam >= static_cast<WPARAM>(kCodeCount)) return;
    const int code = static_cast<int>(msg.wParam);
    // A request armed again since the cancel was posted keeps its timer.
    if (armed[code].ticket != static_cast<std::uint64_t>(msg.lParam)) return;
    if (armed[code].timerId != 0) KillTimer(nullptr, armed[code].timerId);
    armed[code] = Armed{};
}

void McuMsgLoop::WorkingFunc() {
    loopThread.Check();
    tCurrentLoop = this;
    MSG msg;
    // The queue comes with the first message call; it must exist before the id is
    // published, or the first requests posted would be lost.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    loopThreadId.store(GetCurrentThreadId());
    if (readyEvent != nullptr) SetEvent(readyEvent);

    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (msg.message == kMcuQuitMessage) break;
        if (msg.message == WM_TIMER)
            DispatchMessageW(&msg);
        else if (msg.message == kMcuCancelMessage)
            HandleCancel(msg);
        else
            HandleRequest(msg);
    }

    // Requests still armed end here: their answers, should they come, find nothing armed.
    for (int code = 0; code < kCodeCount; ++code) KillArmed(code);
    loopThreadId.store(0);
    tCurrentLoop = nullptr;
}

void McuMsgLoop::HandleRequest(const MSG& msg) {
    if (msg.message < kMcuRequestMessage) return;
    const int code = static_cast<int>(msg.message - kMcuRequestMessage);
    std::uint8_t subCommand = 0;
    if (!McuRequests::With(code, [&](auto kind) { subCommand = decltype(kind)::subCommand; }))
        return;
    if (!IsOwnReporter(code, msg.wParam)) {
        // Logged at the first and then at every power of two, so a flood cannot fill the log.
        ++foreignRequests;
        if ((foreignRequests & (foreignRequests - 1)) == 0) {
            NETCOM_LOG("McuMsgLoop", "McuMsgLoop::HandleRequest", qxlog::kAnomaly)
                << "request message " << msg.message << " ignored: its reporter is not the link's ("
                << foreignRequests << " so far)";
        }
        return;
    }

    // A second request of the same kind replaces the first: its timer must not keep firing.
    KillArmed(code);
    const UINT_PTR id =
        SetTimer(nullptr, static_cast<UINT_PTR>(code), TimeoutMs(msg.lParam), gTimeout);
    if (id == 0) {
        NETCOM_LOG("McuMsgLoop", "McuMsgLoop::HandleRequest", qxlog::kFailure)
            << "SetTimer failed, lastError: " << GetLastError();
    }
    const std::uint64_t ticket = gNextTicket.fetch_add(1);
    armed[code] = Armed{id, ticket};
    timers[code].store(ticket);

    McuHandler* handler = McuHandler::Instance();
    StoreReporter(handler->State(), code, msg.wParam);

    std::uint8_t report[mcu::kReportSize];
    mcu::BuildRequest(report, subCommand);
    bool sent = false;
    std::uint32_t written = handler->State().mcu.WriteReport(report, &sent);
    if (code == kMcuCheckBoard && (!sent || written != mcu::kReportSize)) {
        std::printf("Send mcu command failed\n");
        std::fflush(stdout);
    }
}

bool McuMsgLoop::IsOwnReporter(int code, WPARAM reporter) const {
    void* address = reinterpret_cast<void*>(reporter);
    if (address == nullptr) return false;
    bool own = false;
    McuRequests::With(code, [&](auto kind) {
        own = address == reinterpret_cast<void*>(reporters.*decltype(kind)::reporter);
    });
    return own;
}

void McuStartupThread::WorkingFunc() {
    McuHandler* handler = McuHandler::Instance();
    McuHandlerState& s = handler->State();
    bool ok = true;
    {
        QX::MutexLock guard(s.lock);
        if (s.useCount == 0) {
            s.mcu.SetOnMessage([handler](unsigned char command, unsigned char subCommand,
                                         const std::string& payload) {
                handler->HandleMcuMessage(command, subCommand, payload);
            });
            s.mcu.SetOnLost([&s] {
                if (void (*lost)() = s.linkLostSlot.load()) lost();
            });
            ok = s.mcu.Start();
        }
        if (ok) ++s.useCount;
    }
    if (PfnMcuStartupCB callback = resultCallback.load()) callback(ok);
}
