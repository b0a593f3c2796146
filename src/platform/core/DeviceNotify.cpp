// Device-interface notifications: registrations of windows for an interface class, and the
// delivery of arrivals and removals to them as WM_DEVICECHANGE on each window's thread.
#include "platform/DeviceNotify.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/core/Messaging.h"
#include "platform/win/Kernel.h"

namespace platform {
namespace core {
namespace {

// {4D1E55B2-F16F-11CF-88CB-001111000030}: the HID device interface class, whose listeners
// the device-event seam is told about.
const GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Registration handles: a value range of their own, apart from kernel handles and windows.
const std::uintptr_t kFirstRegistration = std::uintptr_t{1} << 45;

const std::size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);

struct Registration {
    HWND hwnd = nullptr;
    std::shared_ptr<MessageQueue> queue;  // the window's thread's
    DWORD threadId = 0;
    GUID interfaceClass{};
    bool Receives(const GUID& eventClass) const { return interfaceClass == eventClass; }
    bool CountsForHid() const { return Receives(kHidInterfaceClass); }
};

struct DeviceRegistry {
    QX::Mutex mutex;
    std::uintptr_t next QX_GUARDED_BY(mutex) = kFirstRegistration;
    std::unordered_map<std::uintptr_t, Registration> registrations QX_GUARDED_BY(mutex);
};
DeviceRegistry& Devices() {
    static DeviceRegistry* registry = new DeviceRegistry;
    return *registry;
}

// Notifications of this registration still waiting in its window's queue are dropped; their
// deliverers return. Once Unregister returns nothing more arrives through the registration.
void CancelPending(HDEVNOTIFY handle, const std::shared_ptr<MessageQueue>& queue) {
    std::vector<std::shared_ptr<SentMessage>> cancelled;
    {
        QX::MutexLock lock(queue->mutex);
        for (auto it = queue->sent.begin(); it != queue->sent.end();) {
            if ((*it)->registration == handle) {
                cancelled.push_back(std::move(*it));
                it = queue->sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& message : cancelled) Complete(message, 0);
}

// The record a window procedure gets in lParam: allocated to hold the whole path.
std::unique_ptr<unsigned char[]> MakeBroadcast(const GUID& interfaceClass,
                                               const std::wstring& path) {
    const std::size_t size = kNameOffset + (path.size() + 1) * sizeof(WCHAR);
    std::unique_ptr<unsigned char[]> block(new unsigned char[size]());
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(block.get());
    record->dbcc_size = static_cast<DWORD>(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_reserved = 0;
    record->dbcc_classguid = interfaceClass;
    std::memcpy(block.get() + kNameOffset, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return block;
}

}  // namespace

bool RegistrationLive(HDEVNOTIFY registration) {
    QX::MutexLock lock(Devices().mutex);
    return Devices().registrations.count(reinterpret_cast<std::uintptr_t>(registration)) != 0;
}

void DropWindowRegistrations(HWND hwnd) {
    std::vector<std::pair<HDEVNOTIFY, Registration>> dropped;
    {
        QX::MutexLock lock(Devices().mutex);
        auto& registrations = Devices().registrations;
        for (auto it = registrations.begin(); it != registrations.end();) {
            if (it->second.hwnd == hwnd) {
                dropped.emplace_back(reinterpret_cast<HDEVNOTIFY>(it->first), it->second);
                it = registrations.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& entry : dropped) {
        CancelPending(entry.first, entry.second.queue);
        if (entry.second.CountsForHid()) DeviceEventListenerRemoved();
    }
}

}  // namespace core

void DeliverDeviceInterfaceEvent(const GUID& interfaceClass, bool arrival,
                                 const std::wstring& devicePath) {
    using namespace core;
    std::vector<std::pair<HDEVNOTIFY, Registration>> targets;
    {
        QX::MutexLock lock(Devices().mutex);
        for (const auto& entry : Devices().registrations)
            if (entry.second.Receives(interfaceClass))
                targets.emplace_back(reinterpret_cast<HDEVNOTIFY>(entry.first), entry.second);
    }
    const WPARAM event = arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    const DWORD self = GetCurrentThreadId();
    // One window after the other, each with its own record, so that a procedure that writes
    // into its record never disturbs another.
    for (const auto& target : targets) {
        std::unique_ptr<unsigned char[]> record = MakeBroadcast(interfaceClass, devicePath);
        const LPARAM lParam = reinterpret_cast<LPARAM>(record.get());
        if (target.second.threadId == self) {
            std::shared_ptr<WindowInfo> window = LookupWindow(target.second.hwnd);
            if (window && RegistrationLive(target.first))
                window->proc(target.second.hwnd, WM_DEVICECHANGE, event, lParam);
            continue;
        }
        auto sent = std::make_shared<SentMessage>();
        sent->hwnd = target.second.hwnd;
        sent->message = WM_DEVICECHANGE;
        sent->wParam = event;
        sent->lParam = lParam;
        sent->registration = target.first;
        PrepareReply(*sent);
        // Queued under the registry lock: an Unregister either finds it queued and cancels
        // it, or has removed the registration before and nothing is queued. So a thread that
        // unregisters and then waits for this one never waits on a notification for itself.
        {
            QX::MutexLock lock(Devices().mutex);
            if (Devices().registrations.count(reinterpret_cast<std::uintptr_t>(target.first)) == 0)
                continue;
            if (!Enqueue(target.second.queue, sent)) continue;  // its thread has ended
        }
        LRESULT ignored = 0;
        AwaitReply(*sent, &ignored);
    }
}

}  // namespace platform

using namespace platform::core;

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        // Service handles, callbacks and all-classes registrations are not part of this layer.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    if (header == nullptr || header->dbch_size < kNameOffset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const auto* wanted = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    std::shared_ptr<WindowInfo> window = LookupWindow(static_cast<HWND>(recipient));
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    Registration registration;
    registration.hwnd = window->hwnd;
    registration.queue = window->queue;
    registration.threadId = window->threadId;
    registration.interfaceClass = wanted->dbcc_classguid;
    // The seam hears of a listener before anyone could remove it, so its count never dips.
    const bool hid = registration.CountsForHid();
    if (hid) platform::DeviceEventListenerAdded();
    HDEVNOTIFY handle = nullptr;
    // Entered while the window is known to be there: a destruction that follows takes the
    // registration with it.
    bool entered = WithLiveWindow(window->hwnd, [&] {
        QX::MutexLock lock(Devices().mutex);
        handle = reinterpret_cast<HDEVNOTIFY>(Devices().next);
        Devices().next += 2;
        Devices().registrations.emplace(reinterpret_cast<std::uintptr_t>(handle), registration);
    });
    if (!entered) {
        if (hid) platform::DeviceEventListenerRemoved();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
    Registration registration;
    {
        QX::MutexLock lock(Devices().mutex);
        auto it = Devices().registrations.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == Devices().registrations.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        registration = it->second;
        Devices().registrations.erase(it);
    }
    CancelPending(handle, registration.queue);
    if (registration.CountsForHid()) platform::DeviceEventListenerRemoved();
    return TRUE;
}
