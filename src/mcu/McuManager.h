// Finds which of the known MCU interfaces is attached, keeps it open, and runs the read
// thread that turns the MCU's input reports into calls of the data callback. Also tells,
// for the netcom service's device notifications, whether a path is one of the MCU's.
//
// Threads:
// - Start and Stop: any thread but the read thread (the start-up thread and the wrapper's
//   shutdown), serialised by `lock`. Stop never waits without end: it cancels the read
//   thread's blocked read before joining it.
// - The data callback and everything behind it run on the read thread; they must never
//   call Stop.
// - WriteReport: any thread (the message loop); it holds `hidLock` across the write so
//   the open device cannot be closed under it.
// - GetMcuTypeByPath: any thread, no lock (it reads only the constant id table).
//
// Lock order: the response handler's state lock, then `lock`, then `hidLock`, then the HID
// device's read or write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mcu/HidManager.h"
#include "platform/Mutex.h"

// Code of the attached MCU kind.
enum McuType : std::uint32_t {
    McuTypeNone = 0,
    McuType309 = 1,           // vendor 0x10E0, product 0xAA55, filter "col01"
    McuTypeTouchAdapter = 2,  // vendor 0x3B9E, product 0x0001, filter "col03"
    McuType638 = 3,           // vendor 0x3B9E, product 0x0F15, filter "mi_00"
    McuTypeCommon = 6,        // vendor 0x3B9E, products 0x0F20..0x0F3F, filter "mi_00&col02"
};

class McuManager {
public:
    using DataCallback = std::function<void(const char* bytes, int length)>;

    McuManager();
    ~McuManager();
    McuManager(const McuManager&) = delete;
    McuManager& operator=(const McuManager&) = delete;

    // Opens the attached MCU and starts the read thread; true when the manager is (or
    // already was) started.
    bool Start() QX_EXCLUDES(lock);
    // Ends the read thread and closes the device; from any state to idle.
    void Stop() QX_EXCLUDES(lock);
    // The McuType of the interface that `path` names, 0 if none.
    std::uint8_t GetMcuTypeByPath(const std::string& path) const;

    // Frames and writes one request through the open device. Returns the bytes written, 0
    // when no device is open or the write failed; *sent tells the two apart.
    std::uint32_t WriteReport(std::uint8_t* report, bool* sent = nullptr);

    // Sets the receiver of accepted reports; only while no read thread runs.
    void SetOnData(DataCallback callback) { onData = std::move(callback); }
    // Called on the read thread when it ends after a failed read that no Stop caused (the
    // link is dead although `started` stays set); only while no read thread runs.
    void SetOnLost(std::function<void()> callback) { onLost = std::move(callback); }

    std::uint32_t GetMcuType() const { return mcuType.load(); }
    bool IsStarted();

protected:
    bool OpenOneHalvoHidDev();
    void ReadMcuThreadRun();

private:
    void ReplaceHid(std::unique_ptr<HidManager> next);

    QX::Mutex lock QX_ACQUIRED_BEFORE(hidLock);  // serialises Start and Stop
    bool started QX_GUARDED_BY(lock) = false;
    std::atomic<bool> stopRequested{false};
    std::atomic<std::uint32_t> mcuType{0};       // written under lock
    std::thread readThread QX_GUARDED_BY(lock);  // runs ReadMcuThreadRun
    // Owned; changes only under lock and hidLock and only while no read thread runs, which
    // uses it without a lock (the analysis cannot say "while no read thread runs").
    std::unique_ptr<HidManager> hid;
    QX::Mutex hidLock;  // keeps hid from being closed under a write from the message loop
    std::atomic<bool> readThreadDone{true};              // the read thread has left its loop
    std::multimap<std::string, std::string> productIds;  // constant after construction
    DataCallback onData;
    std::function<void()> onLost;
};
