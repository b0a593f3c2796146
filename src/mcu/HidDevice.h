// One opened HID interface of the MCU: a read handle and a write handle, each used under its
// own lock, so a write never waits for a read blocked in ReadFile.
//
// Threads: Init and Close run on the thread that starts or stops the MCU manager, under the
// manager's lock and only while no read thread runs. Read runs on the manager's read thread,
// Write on the message-loop thread (any thread is safe; writes are serialised).
// CancelRead may be called from any thread while a Read is blocked.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/Mutex.h"
#include "platform/Win32.h"

class HidDevice {
public:
    static constexpr std::uint32_t kReportSize = 64;

    HidDevice() = default;
    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    // Searches the present HID interfaces for one whose path contains `filter` (null: any
    // path) and whose attributes carry the two ids; opens it for reading and for writing.
    // True when both handles are open.
    bool Init(std::uint16_t productId, std::uint16_t vendorId, const char* filter);

    // Reads one 64-byte report into `buffer` (64 bytes); the bytes read, 0 on failure.
    std::uint32_t Read(std::uint8_t* buffer);
    // Writes the 64 bytes at `report` after a 50 ms pause; the bytes written, 0 on failure.
    std::uint32_t Write(const std::uint8_t* report);
    // Ends a Read blocked on the read handle (CancelIoEx); false when none was in progress.
    bool CancelRead();
    void Close();

    bool IsOpen() const {
        return m_readHandle != INVALID_HANDLE_VALUE && m_writeHandle != INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_readHandle = INVALID_HANDLE_VALUE;   // owned
    HANDLE m_writeHandle = INVALID_HANDLE_VALUE;  // owned
    QX::Mutex readLock;                           // held across one read
    QX::Mutex writeLock;                          // held across one write
};
