#include "mcu/McuMsgLoop.h"

#include <cstdio>
#include <limits>

#include "mcu/McuHandler.h"
#include "mcu/McuReport.h"
#include "netinfo/NetcomLog.h"

namespace {

constexpr int kPostRetryMs = 1;

// The request codes in the order gTimeout compares them, with their request sub-commands.
struct RequestKind {
    int code;
    std::uint8_t subCommand;
};
constexpr RequestKind kKinds[] = {
    {kMcuCheckBoard, mcu::kSubBoardName},      {kMcuRequestIp, mcu::kSubIp},
    {kMcuRequestSsid, mcu::kSubSsid},          {kMcuRequestMac, mcu::kSubMacList},
    {kMcuRequestNetworkType, mcu::kSubNetType}, {kMcuRequestNetworkState, mcu::kSubNetState},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// The timer id last armed for each kind (a timer procedure has no object); 0 when none or
// when the timer was cancelled, so that an id the system hands out again never matches a
// code whose timer is gone.
std::atomic<UINT_PTR> gTimerIds[kKindCount];

// The loop whose thread this is, so gTimeout can cancel the timer that fired.
thread_local McuMsgLoop* tCurrentLoop = nullptr;

int KindIndex(int code) {
    for (int i = 0; i < kKindCount; ++i)
        if (kKinds[i].code == code) return i;
    return -1;
}

UINT TimeoutMs(LPARAM seconds) {
    constexpr LPARAM kMaxSeconds = std::numeric_limits<UINT>::max() / 1000;
    if (seconds < 0) seconds = 0;
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    return static_cast<UINT>(seconds) * 1000;
}

void StoreReporter(McuHandlerState& s, int code, WPARAM reporter) {
    void* address = reinterpret_cast<void*>(reporter);
    switch (code) {
        case kMcuCheckBoard:
            s.checkBoardSlot.exchange(reinterpret_cast<McuBoolCB>(address));
            break;
        case kMcuRequestIp:
            s.ipSlot.exchange(reinterpret_cast<McuTextCB>(address));
            break;
        case kMcuRequestSsid:
            s.ssidSlot.exchange(reinterpret_cast<McuTextCB>(address));
            break;
        case kMcuRequestMac:
            s.macSlot.exchange(reinterpret_cast<McuListCB>(address));
            break;
        case kMcuRequestNetworkType:
            s.netTypeSlot.exchange(reinterpret_cast<McuCodeCB>(address));
            break;
        case kMcuRequestNetworkState:
            s.netStateSlot.exchange(reinterpret_cast<McuCodeCB>(address));
            break;
        default:
            break;
    }
}

void ReportTimeout(int code) {
    McuHandlerState& s = McuHandler::Instance()->State();
    switch (code) {
        case kMcuCheckBoard:
            if (McuBoolCB report = s.checkBoardSlot.load()) report(false);
            NETCOM_LOG("McuMsgLoop", "gTimeout", 2) << "Check board timeout";
            break;
        case kMcuRequestIp:
            if (McuTextCB report = s.ipSlot.load()) report(nullptr, 0);
            break;
        case kMcuRequestSsid:
            if (McuTextCB report = s.ssidSlot.load()) report(nullptr, 0);
            NETCOM_LOG("McuMsgLoop", "gTimeout", 2) << "Request ssid timeout";
            break;
        case kMcuRequestMac:
            if (McuListCB report = s.macSlot.load()) report(nullptr, 0, ';');
            break;
        case kMcuRequestNetworkType:
            if (McuCodeCB report = s.netTypeSlot.load()) report(-1);
            break;
        case kMcuRequestNetworkState:
            if (McuCodeCB report = s.netStateSlot.load()) report(-1);
            break;
        default:
            break;
    }
}

}  // namespace

void gTimeout(HWND, UINT, UINT_PTR timerId, DWORD) {
    if (timerId == 0) return;
    for (int i = 0; i < kKindCount; ++i) {
        if (gTimerIds[i].load() != timerId) continue;
        // Claim the timeout; a CancelTimer that got here first (the answer) wins.
        UINT_PTR expected = timerId;
        if (!gTimerIds[i].compare_exchange_strong(expected, 0)) return;
        // Reported once: the timer fires no more, whatever the reporter does.
        if (tCurrentLoop != nullptr) tCurrentLoop->CancelTimer(kKinds[i].code);
        ReportTimeout(kKinds[i].code);
        return;
    }
}

McuMsgLoop::McuMsgLoop()
    : QXNetcomUtils::Thread("MCU message loop"),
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

void McuMsgLoop::CancelTimer(int code) {
    if (code < 0 || code >= kCodeCount) return;
    UINT_PTR id = static_cast<UINT_PTR>(timers[code].exchange(0));
    if (id == 0) return;
    // Forget the id before the timer goes: a WM_TIMER already queued then matches nothing.
    int kind = KindIndex(code);
    if (kind >= 0) {
        UINT_PTR expected = id;
        gTimerIds[kind].compare_exchange_strong(expected, 0);
    }
    KillTimer(nullptr, id);
}

void McuMsgLoop::WorkingFunc() {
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
        else
            HandleRequest(msg);
    }

    // The timers end with the thread; their ids must not match a later loop's timers.
    for (int code = 0; code < kCodeCount; ++code) CancelTimer(code);
    loopThreadId.store(0);
    tCurrentLoop = nullptr;
}

void McuMsgLoop::HandleRequest(const MSG& msg) {
    if (msg.message < kMcuRequestMessage) return;
    const int code = static_cast<int>(msg.message - kMcuRequestMessage);
    const int kind = KindIndex(code);
    if (kind < 0) return;

    // A second request of the same kind replaces the first: its timer must not keep firing.
    CancelTimer(code);
    UINT_PTR id = SetTimer(nullptr, static_cast<UINT_PTR>(code), TimeoutMs(msg.lParam), gTimeout);
    if (id == 0) {
        NETCOM_LOG("McuMsgLoop", "McuMsgLoop::HandleRequest", 2)
            << "SetTimer failed, lastError: " << GetLastError();
    }
    timers[code].store(id);
    gTimerIds[kind].store(id);

    McuHandler* handler = McuHandler::Instance();
    StoreReporter(handler->State(), code, msg.wParam);

    std::uint8_t report[mcu::kReportSize];
    mcu::BuildRequest(report, kKinds[kind].subCommand);
    bool sent = false;
    std::uint32_t written = handler->State().mcu.WriteReport(report, &sent);
    if (code == kMcuCheckBoard && (!sent || written != mcu::kReportSize)) {
        std::printf("Send mcu command failed\n");
        std::fflush(stdout);
    }
}

void McuStartupThread::WorkingFunc() {
    McuHandler* handler = McuHandler::Instance();
    McuHandlerState& s = handler->State();
    bool ok = true;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.useCount == 0) {
            s.mcu.SetOnMessage([handler](unsigned char command, unsigned char subCommand,
                                         const std::string& payload) {
                handler->HandleMcuMessage(command, subCommand, payload);
            });
            ok = s.mcu.Start();
        }
        if (ok) ++s.useCount;
    }
    if (PfnMcuStartupCB callback = resultCallback.load()) callback(ok);
}
