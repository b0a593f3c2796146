// QXNetcomService: the process-wide service that watches the display board's MCU. Its thread
// owns a hidden window that receives HID device-interface notifications; when an MCU
// interface arrives it starts the MCU link (McuHandlerWrap), when it leaves it stops the
// link, and while the MCU is attached but cannot be started it retries every 5000 ms. After
// each successful start-up a chain of MCU requests fills the cached board facts, which
// GetMcuNetworkInfo hands to the netcom SDK workers as one record and a MAC list.
//
// Ownership. The instance is held by a std::shared_ptr, published atomically; Instance()
// hands out a shared_ptr, and each user (the start-up and link-lost callbacks on the link's
// threads, an SDK worker inside GetMcuNetworkInfo) holds it for its whole run, so the state
// cannot be deleted under it. DestroyInstance takes the pointer out under the instance mutex, then
// - with no lock held - asks the service thread to quit and joins it; whoever lets go last deletes
// the service. A callback on the service thread itself (McuStartupCB, when McuStartup finds the
// link up) works on that thread's own service and never calls Instance(), so a service being
// destroyed cannot bring a new one to life from its own thread. A start-up callback on the link's
// threads that comes after the pointer was taken out gets a fresh service through Instance() and
// works on that one's state; the chain's other callbacks work on the process-wide board facts and
// need no service.
//
// The board's facts and the request chain that gathers them (BoardChain) are process-wide
// and outlive the services, as does the picture (the snapshot GetMcuNetworkInfo hands out):
// sessions come and go, each end destroys the service and the next refresh makes one anew,
// and none of that restarts the board's chain. A start-up that finds the link up starts no
// chain while one is under way (a new service carries on the one an earlier service began)
// or while the last chain ended less than a refresh period ago; only a device arrival, a
// lost link or a link started afresh begin one regardless. The snapshot follows the facts
// once a chain has completed; an arrival keeps the last completed picture until the chain
// that follows completes. A new service keeps the picture it found only while the first
// chain in its time runs: when that chain ends without the MAC list the picture goes (the
// board may have left while no service watched). A removal, heard by any service's window,
// clears the facts that every service shares.
//
// Threads:
//   Instance, DestroyInstance     any thread except the service thread itself
//   Answers                       likewise
//   GetMcuNetworkInfo             any thread (the SDK workers)
//   DevicePresent, BoardAddress   any thread
//   the MCU callbacks below       the MCU link's threads, and the service thread when
//                                 McuStartup finds the link already up
//   WorkingFunc, WndProc, OnRetryTimer, SetDevicePresent: the service thread only
// Lock order: the instance mutex is never held while anything else is taken; the wrapper's
// report lock (held by the reporter that calls a callback), then NetcomServiceState::lock,
// then BoardChain::lock, then the wrapper lock (requests issued from callbacks) or the
// snapshot lock (a leaf).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netinfo/NetcomThread.h"
#include "netinfo/NetworkInfo.h"
#include "platform/Mutex.h"
#include "platform/Win32.h"

// The board's facts as the request chain found them, and the chain itself: one for the
// process (never destroyed), shared by every service.
struct BoardChain {
    QX::Mutex lock;
    bool updating QX_GUARDED_BY(lock) = false;  // an MCU update chain is under way
    bool fType QX_GUARDED_BY(lock) = false;     // the board answered that it is the expected model
    std::int32_t netType QX_GUARDED_BY(lock) = 3;  // 0 wired, 1 with a network name, 3 no link
    std::string ip QX_GUARDED_BY(lock);            // empty when none or unusable
    std::string ssid QX_GUARDED_BY(lock);
    std::vector<std::string> macs QX_GUARDED_BY(lock);  // lower case

    // The answer the chain waits for next; None while no chain is under way. Answers of
    // other kinds belong to a chain that has ended and change nothing; IP reports, which
    // the board also sends unasked, are taken at any time.
    enum class Step { None, Board, Ip, State, Type, Ssid, Mac };
    Step awaiting QX_GUARDED_BY(lock) = Step::None;
    // A chain has completed since the last arrival (or a removal or a dropped picture has
    // made the facts the picture). Until then readers keep the picture they had.
    bool chainCompleted QX_GUARDED_BY(lock) = false;
    // The picture was there before the current service: kept while the first chain of the
    // service's time runs, dropped if that chain ends without the MAC list.
    bool inherited QX_GUARDED_BY(lock) = false;
    // When the last chain ended (GetTickCount), if one has: a start-up on a link that is up
    // starts none for a refresh period after.
    bool chainEnded QX_GUARDED_BY(lock) = false;
    DWORD lastChainEnd QX_GUARDED_BY(lock) = 0;
    // A device arrival asks for a chain whatever the time.
    bool chainDue QX_GUARDED_BY(lock) = false;
};

// A service's own state: its thread, window, device notification and retry timer, and what
// it knows of the device.
struct NetcomServiceState {
    std::atomic<UINT_PTR> retryTimerId{0};  // pending retry timer; 0 = none
    // Set by the service thread when its window (and with it its queue) exists, 0 again
    // when the thread ends; read by other threads to post to it, hence atomic.
    std::atomic<DWORD> threadId{0};
    QX::Mutex lock;
    bool devicePresent QX_GUARDED_BY(lock) = false;  // the last notification said attached
    // The link's read thread ended by itself and no device notification has come since.
    bool linkLost QX_GUARDED_BY(lock) = false;
    // A link that was up died: the MCU is attached even if no arrival was seen (one plugged
    // before the service started), so failed start-ups are retried until the link is back
    // or a removal comes.
    bool retryUntilRemoved QX_GUARDED_BY(lock) = false;

    // The service's own thread (its window, its device notification).
    QX::ThreadChecker serviceThread;
    HDEVNOTIFY deviceNotify QX_GUARDED_BY(serviceThread) = nullptr;
    // The hidden window while it exists.
    HWND window QX_GUARDED_BY(serviceThread) = nullptr;
    // Set by the destroyer before it posts WM_QUIT: a thread that had not stored threadId
    // yet when the quit was due sees it before entering its message loop.
    std::atomic<bool> quitRequested{false};
    // Manual-reset, set with quitRequested: cuts the wait after an MCU arrival short.
    HANDLE quitEvent = nullptr;  // owned
    // Probes of the service thread (Answers): the last number posted, the last answered.
    std::atomic<std::uint64_t> probesPosted{0};
    std::atomic<std::uint64_t> probesAnswered{0};
};

// The MCU result callbacks (free functions of this unit, given to McuHandlerWrap). Each holds
// the board chain's lock to its end, including the next request it issues. McuStartupCB also
// reaches its service (the service thread's own, else QXNetcomService::Instance()) for the
// device's presence and the retry.
void McuStartupCB(bool ok);
void PfnFTypeNotifyCB(bool isModel);
void McuRequestIpCB(const char* text, int length);
void McuRequestNetworkStateCB(int state);
void McuRequestNetworkTypeCB(int type);
void McuRequestSsidCB(const char* text, int length);
void McuRequestMacCB(const char* text, int length, char delimiter);
// The link's read thread ended by itself: the service thread restarts the link.
void McuLinkLostCB();

class QXNetcomService final : private QXNetcomUtils::Thread {
public:
    // The one service, created (and its thread started) on first use. After DestroyInstance
    // the next call creates a new one; it keeps the board picture of the last completed chain
    // until its own chain completes.
    static std::shared_ptr<QXNetcomService> Instance();
    // Takes the service out, ends its thread and lets go of it; the last holder deletes it.
    // Does not stop the MCU link. Returns at once when there is no service.
    static void DestroyInstance();

    // The board's record (type -1, ip, name, connected = valid) and its MAC addresses, from
    // a snapshot refreshed only while no update chain runs. Returns the validity flag.
    bool GetMcuNetworkInfo(NetworkInfo& info, std::vector<std::string>& macs);

    // Whether the current service's thread reads its messages: a probe posted to it is
    // answered within `waitMs`. NoService when none runs (none is created): between the end
    // of one service and the next refresh that makes another, or when one goes while the
    // probe waits. Any thread but the service thread.
    enum class Probe { Answered, NoService, Silent };
    static Probe Answers(DWORD waitMs);
    // Whether the MCU's device is attached, as the last notification said; false without a
    // service. Any thread.
    static bool DevicePresent();
    // The board's address in the picture handed to the SDK workers; empty when it has none.
    // Any thread.
    static std::string BoardAddress();

    // True when the text, stripped of everything but digits, '.' and '/', is not empty and
    // parses to neither the any-address nor the loopback address.
    static bool IsValidIpText(const std::string& text);

    // Tests only: the process-wide board facts, chain and picture as at process start, so
    // each test of a program begins without a board. Call with no service and the MCU link
    // shut down.
    static void ResetBoardForTesting();

    // Ends the thread if it still runs (never the case after DestroyInstance). Must not
    // run on the service thread.
    ~QXNetcomService();
    QXNetcomService(const QXNetcomService&) = delete;
    QXNetcomService& operator=(const QXNetcomService&) = delete;

private:
    QXNetcomService();

    void WorkingFunc() override;
    // Asks the thread to quit (at once if it has its queue, else before its loop) and joins.
    void Shutdown();
    void SetDevicePresent(bool present);
    // Handles the retry request: (re)arms the one-shot 5000 ms timer while the MCU is present
    // (or, for a link that was up and died, until a removal).
    void ArmRetryTimer();
    // Creates the hidden window, trying again every retry period while the system refuses
    // it; null when asked to quit meanwhile.
    HWND CreateServiceWindow();
    // Service thread: a lost link is shut down and started again by the retry timer.
    void OnLinkLost();
    void OnDeviceChange(WPARAM event, LPARAM data);

    static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static void CALLBACK OnRetryTimer(HWND hwnd, UINT message, UINT_PTR idEvent, DWORD time);

    friend void McuStartupCB(bool ok);
    friend void PfnFTypeNotifyCB(bool isModel);
    friend void McuRequestIpCB(const char* text, int length);
    friend void McuRequestNetworkStateCB(int state);
    friend void McuRequestNetworkTypeCB(int type);
    friend void McuRequestSsidCB(const char* text, int length);
    friend void McuRequestMacCB(const char* text, int length, char delimiter);
    friend void McuLinkLostCB();

    std::unique_ptr<NetcomServiceState> state;  // owned
};
