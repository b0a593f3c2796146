// The two worker threads between the wrapper API and the MCU.
//
// McuMsgLoop owns a thread message queue. The wrapper posts one thread message per request
// (1026 + code, WPARAM the reporter, LPARAM the timeout in seconds); the loop checks that
// the reporter is the one its owner gave for that code (McuReporters), stores it in the
// handler's slot, writes the request to the MCU and arms a timeout timer.
// An answer cancels the timer through the reporter (CancelTimer); a timer that fires first
// reports the timeout values through the same reporter (gTimeout). Message 1025 ends it.
//
// Exactly one of answer and timeout wins per armed request. Each armed request has a ticket,
// unique in the process, in `timers[code]`; whoever takes the ticket out of it wins. An
// answer takes it with CancelTimer on the read thread; the timeout takes it with CancelTimer
// called by its reporter inside gTimeout, and only if it is still the ticket of the timer
// that fired, so a timeout that lost to the answer reports nothing. The timer ids themselves
// are known only to the loop thread, which alone may kill its timers (as on Windows): a
// CancelTimer from another thread posts the cancel to the loop. A stale or reused timer id
// therefore never reports: gTimeout only acts on a timer that the loop armed and still holds.
//
// Threads:
// - Loop thread: WorkingFunc, HandleRequest, gTimeout and the reporters it calls; every
//   write to the MCU.
// - Any thread: CancelTimer, IsRunning, LoopThreadId (the wrapper posts from anywhere).
// - Start, Stop and destruction: the owner (the wrapper), never the loop thread.
//
// McuStartupThread runs once per start-up: it starts the MCU manager unless the link is
// already in use, counts one more use, and reports the result through resultCallback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "mcu/McuHandler.h"
#include "mcu/McuRequests.h"
#include "netinfo/NetcomThread.h"
#include "platform/Mutex.h"
#include "platform/Win32.h"

typedef void (*PfnMcuStartupCB)(bool ok);

// Thread messages of the loop.
constexpr UINT kMcuQuitMessage = WM_USER + 1;     // 1025
constexpr UINT kMcuRequestMessage = WM_USER + 2;  // 1026 + request code
// Kill the timer of request code WPARAM if LPARAM is still its ticket (from CancelTimer).
constexpr UINT kMcuCancelMessage = WM_USER + 0x100;

// The timer procedure of the loop's timeout timers; runs on the loop thread.
void gTimeout(HWND hwnd, UINT message, UINT_PTR timerId, DWORD time);

class McuMsgLoop final : public QXNetcomUtils::Thread {
public:
    static constexpr int kCodeCount = 32;
    static constexpr DWORD kReadyWaitMs = 3000;

    explicit McuMsgLoop(const McuReporters& reporters);
    // Posts 1025 if running, then waits for the loop thread.
    ~McuMsgLoop();
    McuMsgLoop(const McuMsgLoop&) = delete;
    McuMsgLoop& operator=(const McuMsgLoop&) = delete;

    // Starts the loop thread and waits up to 3000 ms until its queue exists and its id is
    // published.
    void Start() override;
    // Posts 1025 if running, then the base Stop (join).
    void Stop() override;

    // Disarms the request of `code` and has its timer killed; any thread. Returns whether
    // the caller may report: false only for a timeout (on the loop thread, inside gTimeout)
    // whose request was already disarmed by its answer, or whose loop is not this one.
    bool CancelTimer(int code);
    // True on a loop thread while gTimeout has the reporter of `code` run: a reporter that
    // finds no loop to cancel with must not report such a timeout.
    static bool InTimeoutOf(int code);

    bool IsRunning() const { return running.load(); }
    // The loop thread's id once its queue exists; 0 before and after the thread.
    DWORD LoopThreadId() const { return loopThreadId.load(); }

protected:
    void WorkingFunc() override;

private:
    friend void gTimeout(HWND hwnd, UINT message, UINT_PTR timerId, DWORD time);
    struct Armed {
        UINT_PTR timerId = 0;
        std::uint64_t ticket = 0;
    };

    void HandleRequest(const MSG& msg) QX_REQUIRES(loopThread);
    // True when WPARAM of a request of `code` is the reporter given for that code.
    bool IsOwnReporter(int code, WPARAM reporter) const;
    void HandleCancel(const MSG& msg) QX_REQUIRES(loopThread);
    // Disarms `code` and kills its timer.
    void KillArmed(int code) QX_REQUIRES(loopThread);
    void PostQuit();

    // The ticket of the armed request per code, 0 when none; taken out by the winner.
    std::array<std::atomic<std::uint64_t>, kCodeCount> timers{};
    QX::ThreadChecker loopThread;
    // The timer armed for each code and the ticket it was armed with.
    std::array<Armed, kCodeCount> armed QX_GUARDED_BY(loopThread){};
    const McuReporters reporters;
    std::uint64_t foreignRequests QX_GUARDED_BY(loopThread) = 0;  // ignored so far
    std::atomic<DWORD> loopThreadId{0};
    HANDLE readyEvent;  // owned; auto-reset, set once the loop thread can take messages
};

class McuStartupThread final : public QXNetcomUtils::Thread {
public:
    McuStartupThread() : QXNetcomUtils::Thread("MCU start-up") {}
    ~McuStartupThread() { Stop(); }
    McuStartupThread(const McuStartupThread&) = delete;
    McuStartupThread& operator=(const McuStartupThread&) = delete;

    // May be null. Read once by the thread when its result is known.
    void SetResultCallback(PfnMcuStartupCB callback) { resultCallback.exchange(callback); }
    // False once the body, result callback included, has returned (or never ran: its
    // thread could not be created, StartError()).
    bool IsRunning() const { return running.load(); }

protected:
    void WorkingFunc() override;

private:
    std::atomic<PfnMcuStartupCB> resultCallback{nullptr};
};
