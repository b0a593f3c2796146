// QXNetcomService: the process-wide service that watches the display board's MCU. Its thread
// owns a hidden window that receives HID device-interface notifications; when an MCU
// interface arrives it starts the MCU link (McuHandlerWrap), when it leaves it stops the
// link, and while the MCU is attached but cannot be started it retries every 5000 ms. After
// each successful start-up a chain of MCU requests fills the cached board facts, which
// GetMcuNetworkInfo hands to the netcom SDK workers as one record and a MAC list.
//
// Ownership. The instance is held by a std::shared_ptr, published atomically; Instance()
// hands out a shared_ptr, and each user (an MCU callback, an SDK worker inside
// GetMcuNetworkInfo) holds it for its whole run, so the state cannot be deleted under it.
// DestroyInstance takes the pointer out under the instance mutex, then - with no lock held -
// asks the service thread to quit and joins it; whoever lets go last deletes the service.
// Joining outside every lock is what keeps DestroyInstance from deadlocking with a service
// thread that is itself inside McuStartupCB (which calls Instance()). A callback that comes
// after the pointer was taken out creates a fresh service through Instance() and works on
// that one's state.
//
// Threads:
//   Instance, DestroyInstance     any thread except the service thread itself
//   GetMcuNetworkInfo             any thread (the SDK workers)
//   the MCU callbacks below       the MCU link's threads, and the service thread when
//                                 McuStartup finds the link already up
//   WorkingFunc, WndProc, OnRetryTimer, SetDevicePresent: the service thread only
// Lock order: the instance mutex is never held while anything else is taken; then
// NetcomServiceState::lock, then the wrapper lock (requests issued from callbacks) or the
// snapshot lock (a leaf).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netinfo/NetcomThread.h"
#include "netinfo/NetworkInfo.h"
#include "platform/Win32.h"

struct NetcomServiceState {
    std::atomic<UINT_PTR> retryTimerId{0};  // pending retry timer; 0 = none
    // Set by the service thread when its window (and with it its queue) exists, 0 again
    // when the thread ends; read by other threads to post to it, hence atomic.
    std::atomic<DWORD> threadId{0};
    std::mutex lock;             // guards updating .. macs
    bool updating = false;       // an MCU update chain is under way
    bool devicePresent = false;  // last device notification said the MCU is attached
    bool fType = false;          // the board answered that it is the expected model
    std::int32_t netType = 3;    // 0 wired, 1 with a network name, 3 no usable link
    std::string ip;              // empty when none or unusable
    std::string ssid;
    std::vector<std::string> macs;      // lower case
    HDEVNOTIFY deviceNotify = nullptr;  // service thread only

    // Service thread only: the hidden window while it exists.
    HWND window = nullptr;
    // Set by the destroyer before it posts WM_QUIT: a thread that had not stored threadId
    // yet when the quit was due sees it before entering its message loop.
    std::atomic<bool> quitRequested{false};
};

// The MCU result callbacks (free functions of this unit, given to McuHandlerWrap). Each
// reaches the service through QXNetcomService::Instance() and holds the state lock to its
// end, including the next request it issues.
void McuStartupCB(bool ok);
void PfnFTypeNotifyCB(bool isModel);
void McuRequestIpCB(const char* text, int length);
void McuRequestNetworkStateCB(int state);
void McuRequestNetworkTypeCB(int type);
void McuRequestSsidCB(const char* text, int length);
void McuRequestMacCB(const char* text, int length, char delimiter);

class QXNetcomService : private QXNetcomUtils::Thread {
public:
    // The one service, created (and its thread started) on first use.
    static std::shared_ptr<QXNetcomService> Instance();
    // Takes the service out, ends its thread and lets go of it; the last holder deletes it.
    // Does not stop the MCU link. Returns at once when there is no service.
    static void DestroyInstance();

    // The board's record (type -1, ip, name, connected = valid) and its MAC addresses, from
    // a snapshot refreshed only while no update chain runs. Returns the validity flag.
    bool GetMcuNetworkInfo(NetworkInfo& info, std::vector<std::string>& macs);

    // True when the text, stripped of everything but digits, '.' and '/', is not empty and
    // parses to neither the any-address nor the loopback address.
    static bool IsValidIpText(const std::string& text);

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
    // Handles the retry request: (re)arms the one-shot 5000 ms timer while the MCU is present.
    void ArmRetryTimer();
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

    std::unique_ptr<NetcomServiceState> state;  // owned
};
