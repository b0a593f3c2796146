#include "mcu/HidDevice.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "netinfo/NetcomLog.h"

namespace {

// The records' own sizes: 28 and 5 on 32-bit Windows, 32 and 8 on 64-bit Windows, which
// refuses any other value (ERROR_INVALID_USER_BUFFER).
constexpr DWORD kInterfaceDataSize = sizeof(SP_DEVICE_INTERFACE_DATA);
constexpr DWORD kDetailDataSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
constexpr DWORD kWritePauseMs = 50;

void CloseIfOpen(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

// The device-information list, destroyed on every way out of Init.
class DeviceInfoList {
public:
    explicit DeviceInfoList(HDEVINFO list) : list_(list) {}
    ~DeviceInfoList() {
        if (list_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(list_);
    }
    DeviceInfoList(const DeviceInfoList&) = delete;
    DeviceInfoList& operator=(const DeviceInfoList&) = delete;
    HDEVINFO get() const { return list_; }

private:
    HDEVINFO list_;
};

// The variable-length detail record of one interface, freed when the step is over.
struct DetailRecord {
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* data = nullptr;  // owned (malloc)
    ~DetailRecord() { std::free(data); }
};

// Fetches the detail record of `interfaceData`; false when it cannot be read (or its
// memory cannot be had), which ends the whole search.
bool FetchDetail(HDEVINFO list, SP_DEVICE_INTERFACE_DATA* interfaceData, DetailRecord& record) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(list, interfaceData, nullptr, 0, &size, nullptr);
    if (size <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) return false;
    // One more zero byte, so the path is terminated whatever the call wrote.
    record.data = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, size + 1));
    if (record.data == nullptr) return false;
    record.data->cbSize = kDetailDataSize;
    return SetupDiGetDeviceInterfaceDetailA(list, interfaceData, record.data, size, nullptr,
                                            nullptr) != FALSE;
}

HANDLE OpenPath(const char* path, DWORD access) {
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

HidDevice::~HidDevice() { Close(); }

bool HidDevice::Init(std::uint16_t productId, std::uint16_t vendorId, const char* filter) {
    GUID guid;
    HidD_GetHidGuid(&guid);
    DeviceInfoList list(
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (list.get() == INVALID_HANDLE_VALUE) return false;

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData;
        std::memset(&interfaceData, 0, sizeof(interfaceData));
        interfaceData.cbSize = kInterfaceDataSize;
        if (!SetupDiEnumDeviceInterfaces(list.get(), nullptr, &guid, index, &interfaceData))
            return false;

        DetailRecord detail;
        if (!FetchDetail(list.get(), &interfaceData, detail)) return false;
        const char* path = detail.data->DevicePath;
        if (filter != nullptr && std::strstr(path, filter) == nullptr) continue;

        HANDLE query = OpenPath(path, 0);
        if (query == INVALID_HANDLE_VALUE) continue;
        HIDD_ATTRIBUTES attributes;
        std::memset(&attributes, 0, sizeof(attributes));
        attributes.Size = sizeof(attributes);
        if (!HidD_GetAttributes(query, &attributes) || attributes.ProductID != productId ||
            attributes.VendorID != vendorId) {
            CloseHandle(query);
            continue;
        }

        NETCOM_LOG("HidDevice", "HidDevice::Init", 1) << path;
        m_readHandle = OpenPath(path, GENERIC_READ);
        if (m_readHandle == INVALID_HANDLE_VALUE) {
            NETCOM_LOG("HidDevice", "HidDevice::Init", 2)
                << "m_readHandle invalied, lastError: " << GetLastError();
            CloseHandle(query);
            continue;
        }
        m_writeHandle = OpenPath(path, GENERIC_WRITE);
        if (m_writeHandle == INVALID_HANDLE_VALUE) {
            NETCOM_LOG("HidDevice", "HidDevice::Init", 2)
                << "m_writeHandle invalied, lastError: " << GetLastError();
            CloseIfOpen(m_readHandle);
            CloseHandle(query);
            continue;
        }
        CloseHandle(query);
        return true;
    }
}

std::uint32_t HidDevice::Read(std::uint8_t* buffer) {
    std::lock_guard<std::mutex> guard(readLock);
    DWORD n = 0;
    if (!ReadFile(m_readHandle, buffer, kReportSize, &n, nullptr)) {
        NETCOM_LOG("HidDevice", "HidDevice::Read", 2)
            << "ReadFile Failed.ErrorCode:" << GetLastError();
        return 0;
    }
    return n;
}

std::uint32_t HidDevice::Write(const std::uint8_t* report) {
    // Outside the lock: it spaces one thread's writes, not all threads' together.
    Sleep(kWritePauseMs);
    std::lock_guard<std::mutex> guard(writeLock);
    DWORD n = 0;
    if (!WriteFile(m_writeHandle, report, kReportSize, &n, nullptr)) {
        NETCOM_LOG("HidDevice", "HidDevice::Write", 2)
            << "WriteFile Failed.ErrorCode:" << GetLastError();
        return 0;
    }
    return n;
}

bool HidDevice::CancelRead() {
    if (m_readHandle == INVALID_HANDLE_VALUE) return false;
    return CancelIoEx(m_readHandle, nullptr) != FALSE;
}

void HidDevice::Close() {
    CloseIfOpen(m_readHandle);
    CloseIfOpen(m_writeHandle);
}
