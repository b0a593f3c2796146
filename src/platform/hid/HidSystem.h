// The HID seam: what the SetupAPI / HidD / file calls of platform/win/Hid.h need from the
// system below them. Two implementations: the simulated system (platform/sim/SimHid.h)
// and Linux hidraw (src/platform/linux). CurrentHidSystem() picks one by
// platform::CurrentSystem().
//
// Device events (arrival and removal of HID interfaces) are not pulled through this
// interface: each implementation pushes them into platform::DeliverDeviceInterfaceEvent
// (platform/DeviceNotify.h) with GUID_DEVINTERFACE_HID and the interface's path.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/Types.h"

namespace platform {
namespace hid {

// Size of every report the MCU moves, report ID byte included.
constexpr std::size_t kReportSize = 64;

// One present HID interface, as SetupAPI lists it.
struct HidInterfaceInfo {
    std::string path;  // Windows form, lower case (see platform/win/Hid.h)
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
};

// One opened interface: what a file handle on a HID path holds. Every CreateFileA makes a
// new connection, so cancelling reads on the read handle leaves the write handle alone.
// Results are Win32 error codes: ERROR_SUCCESS or the code ReadFile/WriteFile report.
class HidConnection {
public:
    virtual ~HidConnection() = default;

    // The interface's attributes (HidD_GetAttributes): ERROR_SUCCESS and *info filled,
    // or the error the attributes could not be read with.
    virtual DWORD GetAttributes(HidInterfaceInfo* info) const = 0;

    // Blocks until one input report (report ID byte first, 1 to size bytes) is copied to
    // `buffer`, or the read fails: ERROR_DEVICE_NOT_CONNECTED (device gone),
    // ERROR_OPERATION_ABORTED (CancelReads or Close during the read, or Close before it),
    // another code for other device errors. Needs size >= kReportSize.
    virtual DWORD ReadReport(std::uint8_t* buffer, std::size_t size, std::size_t* got) = 0;

    // Sends one output report of `size` bytes (report ID byte first).
    virtual DWORD WriteReport(const std::uint8_t* report, std::size_t size) = 0;

    // Ends every ReadReport in progress with ERROR_OPERATION_ABORTED; false when none was.
    virtual bool CancelReads() = 0;

    // Called by CloseHandle: aborts reads in progress and fails every later call with
    // ERROR_OPERATION_ABORTED. Resources go with the last reference (a reader still
    // inside ReadReport holds one), never from under a reader.
    virtual void Close() = 0;
};

class HidSystem {
public:
    virtual ~HidSystem() = default;

    // The interfaces present now, in a stable order (the order SetupAPI enumerates).
    virtual std::vector<HidInterfaceInfo> ListInterfaces() = 0;

    // Opens `path` with `access` (0, GENERIC_READ, GENERIC_WRITE or both). On failure
    // returns null and stores the Win32 error in *error (ERROR_FILE_NOT_FOUND for a path
    // that is not present).
    virtual std::shared_ptr<HidConnection> Open(const std::string& path, DWORD access,
                                                DWORD* error) = 0;
};

// The implementation chosen by platform::CurrentSystem(); lives for the whole process.
HidSystem& CurrentHidSystem();

// Device-event sources, started and stopped by DeviceEventListenerAdded/Removed
// (DeviceEventHooks.cpp) with the first and after the last registration.
// Linux: starts / stops the hidraw uevent monitor. Defined in src/platform/linux.
void StartLinuxDeviceEvents();
void StopLinuxDeviceEvents();

}  // namespace hid
}  // namespace platform
