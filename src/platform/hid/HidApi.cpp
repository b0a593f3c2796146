// SetupAPI, HidD and file calls on HID device paths, over the HID seam.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/KernelObject.h"
#include "platform/System.h"
#include "platform/hid/HidSystem.h"
#ifndef _WIN32
#include "platform/linux/LinuxHid.h"
#endif
#include "platform/sim/SimHid.h"
#include "platform/win/Hid.h"
#include "platform/win/Kernel.h"

namespace platform {
namespace hid {

#ifndef _WIN32  // on Windows: win32/HidSystem.cpp
HidSystem& CurrentHidSystem() {
    if (CurrentSystem() == SystemKind::Simulated) return sim::SimHid::System();
    return LinuxHidSystemInstance();
}
#endif

namespace {

// The snapshot that SetupDiGetClassDevsA took.
class DeviceInfoList : public KernelObject {
public:
    explicit DeviceInfoList(std::vector<HidInterfaceInfo> interfaces)
        : interfaces(std::move(interfaces)) {}
    const std::vector<HidInterfaceInfo> interfaces;
};

// A file opened on a HID path.
class HidFile : public KernelObject {
public:
    HidFile(std::shared_ptr<HidConnection> connection, DWORD access)
        : connection(std::move(connection)), access(access) {}
    void OnClose() override { connection->Close(); }

    const std::shared_ptr<HidConnection> connection;
    const DWORD access;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

void StoreCount(LPDWORD count, DWORD value) {
    if (count != nullptr) *count = value;
}

}  // namespace
}  // namespace hid
}  // namespace platform

using platform::hid::DeviceInfoList;
using platform::hid::HidFile;

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags) {
    const DWORD needed = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
    if (classGuid == nullptr || (flags & needed) != needed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<platform::hid::HidInterfaceInfo> interfaces;
    if (*classGuid == GUID_DEVINTERFACE_HID)
        interfaces = platform::hid::CurrentHidSystem().ListInterfaces();
    return platform::RegisterHandle(std::make_shared<DeviceInfoList>(std::move(interfaces)));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    auto list = platform::LookupHandleAs<DeviceInfoList>(deviceInfoSet);
    if (!list) return platform::hid::Fail(ERROR_INVALID_HANDLE);
    if (deviceInfoData != nullptr || interfaceClassGuid == nullptr || data == nullptr)
        return platform::hid::Fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return platform::hid::Fail(ERROR_INVALID_USER_BUFFER);
    if (*interfaceClassGuid != GUID_DEVINTERFACE_HID || memberIndex >= list->interfaces.size())
        return platform::hid::Fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = GUID_DEVINTERFACE_HID;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1;  // 0 never names an interface
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData) {
    auto list = platform::LookupHandleAs<DeviceInfoList>(deviceInfoSet);
    if (!list) return platform::hid::Fail(ERROR_INVALID_HANDLE);
    if (data == nullptr || deviceInfoData != nullptr)
        return platform::hid::Fail(ERROR_INVALID_PARAMETER);
    if (data->Reserved == 0 || data->Reserved > list->interfaces.size())
        return platform::hid::Fail(ERROR_INVALID_PARAMETER);
    if (detail == nullptr && detailSize != 0) return platform::hid::Fail(ERROR_INVALID_USER_BUFFER);

    const std::string& path = list->interfaces[data->Reserved - 1].path;
    const std::size_t needed =
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1;
    if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(needed);
    if (detail == nullptr || detailSize < needed)
        return platform::hid::Fail(ERROR_INSUFFICIENT_BUFFER);
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return platform::hid::Fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
    if (!platform::LookupHandleAs<DeviceInfoList>(deviceInfoSet))
        return platform::hid::Fail(ERROR_INVALID_HANDLE);
    return CloseHandle(deviceInfoSet);
}

void HidD_GetHidGuid(LPGUID hidGuid) {
    if (hidGuid != nullptr) *hidGuid = GUID_DEVINTERFACE_HID;
}

BOOLEAN HidD_GetAttributes(HANDLE hidDeviceObject, PHIDD_ATTRIBUTES attributes) {
    auto file = platform::LookupHandleAs<HidFile>(hidDeviceObject);
    if (!file) return platform::hid::Fail(ERROR_INVALID_HANDLE);
    if (attributes == nullptr) return platform::hid::Fail(ERROR_INVALID_PARAMETER);
    platform::hid::HidInterfaceInfo info;
    const DWORD error = file->connection->GetAttributes(&info);
    if (error != ERROR_SUCCESS) return platform::hid::Fail(error);
    attributes->Size = sizeof(HIDD_ATTRIBUTES);
    attributes->VendorID = info.vendorId;
    attributes->ProductID = info.productId;
    attributes->VersionNumber = info.versionNumber;
    return TRUE;
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING ||
        (desiredAccess & ~(GENERIC_READ | GENERIC_WRITE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_FILE_NOT_FOUND;
    auto connection = platform::hid::CurrentHidSystem().Open(fileName, desiredAccess, &error);
    if (!connection) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return platform::RegisterHandle(
        std::make_shared<HidFile>(std::move(connection), desiredAccess));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    platform::hid::StoreCount(bytesRead, 0);
    if (overlapped != nullptr) return platform::hid::Fail(ERROR_NOT_SUPPORTED);
    auto hidFile = platform::LookupHandleAs<HidFile>(file);
    if (!hidFile) return platform::hid::Fail(ERROR_INVALID_HANDLE);
    if ((hidFile->access & GENERIC_READ) == 0) return platform::hid::Fail(ERROR_ACCESS_DENIED);
    if (buffer == nullptr) return platform::hid::Fail(ERROR_INVALID_PARAMETER);
    if (bytesToRead < platform::hid::kReportSize)
        return platform::hid::Fail(ERROR_INVALID_USER_BUFFER);
    std::size_t got = 0;
    const DWORD error =
        hidFile->connection->ReadReport(static_cast<std::uint8_t*>(buffer), bytesToRead, &got);
    if (error != ERROR_SUCCESS) return platform::hid::Fail(error);
    platform::hid::StoreCount(bytesRead, static_cast<DWORD>(got));
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    platform::hid::StoreCount(bytesWritten, 0);
    if (overlapped != nullptr) return platform::hid::Fail(ERROR_NOT_SUPPORTED);
    auto hidFile = platform::LookupHandleAs<HidFile>(file);
    if (!hidFile) return platform::hid::Fail(ERROR_INVALID_HANDLE);
    if ((hidFile->access & GENERIC_WRITE) == 0) return platform::hid::Fail(ERROR_ACCESS_DENIED);
    if (buffer == nullptr) return platform::hid::Fail(ERROR_INVALID_PARAMETER);
    if (bytesToWrite != platform::hid::kReportSize)
        return platform::hid::Fail(ERROR_INVALID_USER_BUFFER);
    const DWORD error =
        hidFile->connection->WriteReport(static_cast<const std::uint8_t*>(buffer), bytesToWrite);
    if (error != ERROR_SUCCESS) return platform::hid::Fail(error);
    platform::hid::StoreCount(bytesWritten, bytesToWrite);
    return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    if (overlapped != nullptr) return platform::hid::Fail(ERROR_NOT_FOUND);
    auto hidFile = platform::LookupHandleAs<HidFile>(file);
    if (!hidFile) return platform::hid::Fail(ERROR_INVALID_HANDLE);
    if (!hidFile->connection->CancelReads()) return platform::hid::Fail(ERROR_NOT_FOUND);
    return TRUE;
}
