// Device-interface notifications of the simulated system on Windows. With the real system
// RegisterDeviceNotificationW is the system's own (see Router.cpp); with the simulation the
// layer keeps the registrations and its plug and unplug reach each registered window as
// WM_DEVICECHANGE sent with the system's SendMessageW, so the procedure runs on the window's
// own thread and the record stays valid until every procedure has returned.
#define QX_WIN_NO_ROUTING
#include "platform/DeviceNotify.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Win32.h"

namespace platform {
namespace {

struct Registration {
    HWND hwnd = nullptr;
    GUID interfaceClass{};
    bool Receives(const GUID& eventClass) const { return IsEqualGUID(interfaceClass, eventClass); }
};

// Its lock is a leaf, never held across SendMessageW: a procedure may unregister, and the
// window's thread may be waiting to register.
struct DeviceRegistry {
    QX::Mutex mutex;
    std::uintptr_t next QX_GUARDED_BY(mutex) = 1;
    std::map<std::uintptr_t, Registration> registrations QX_GUARDED_BY(mutex);
};
DeviceRegistry& Devices() {
    static DeviceRegistry* registry = new DeviceRegistry;  // used until exit
    return *registry;
}

const std::size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
const DWORD kMinimumFilterSize = static_cast<DWORD>(kNameOffset);

}  // namespace

HDEVNOTIFY layer::RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const auto* header = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    if (header == nullptr || header->dbcc_size < kMinimumFilterSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (header->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HWND hwnd = static_cast<HWND>(recipient);
    if (!::IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    Registration registration;
    registration.hwnd = hwnd;
    registration.interfaceClass = header->dbcc_classguid;
    DeviceRegistry& registry = Devices();
    QX::MutexLock lock(registry.mutex);
    const std::uintptr_t id = registry.next++;
    registry.registrations.emplace(id, registration);
    return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL layer::UnregisterDeviceNotification(HDEVNOTIFY handle) {
    DeviceRegistry& registry = Devices();
    QX::MutexLock lock(registry.mutex);
    if (registry.registrations.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void DeliverDeviceInterfaceEvent(const GUID& interfaceClass, bool arrival,
                                 const std::wstring& devicePath) {
    std::vector<HWND> windows;
    {
        DeviceRegistry& registry = Devices();
        QX::MutexLock lock(registry.mutex);
        for (const auto& entry : registry.registrations)
            if (entry.second.Receives(interfaceClass)) windows.push_back(entry.second.hwnd);
    }
    const std::size_t bytes = kNameOffset + (devicePath.size() + 1) * sizeof(WCHAR);
    for (HWND hwnd : windows) {
        // Each window gets its own record, as a procedure may keep or change it.
        std::vector<unsigned char> storage(bytes, 0);
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
        record->dbcc_size = static_cast<DWORD>(bytes);
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_classguid = interfaceClass;
        std::memcpy(record->dbcc_name, devicePath.c_str(), (devicePath.size() + 1) * sizeof(WCHAR));
        // A window that is gone, or whose thread ended, makes SendMessageW return at once.
        ::SendMessageW(hwnd, WM_DEVICECHANGE,
                       arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                       reinterpret_cast<LPARAM>(record));
    }
}

}  // namespace platform
