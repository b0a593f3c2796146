// Starts the device-event source with the first registration for HID interface events and
// stops it after the last. The simulation delivers its events from Plug and Unplug, so it
// has nothing to start.
#include <mutex>

#include "platform/DeviceNotify.h"
#include "platform/Mutex.h"
#include "platform/System.h"
#include "platform/hid/HidSystem.h"

namespace platform {
namespace {

QX::Mutex gListenersMutex;
int gListeners QX_GUARDED_BY(gListenersMutex) = 0;

}  // namespace

void DeviceEventListenerAdded() {
    QX::MutexLock lock(gListenersMutex);
    if (++gListeners == 1 && CurrentSystem() == SystemKind::Linux) hid::StartLinuxDeviceEvents();
}

void DeviceEventListenerRemoved() {
    QX::MutexLock lock(gListenersMutex);
    if (gListeners == 0) return;
    if (--gListeners == 0 && CurrentSystem() == SystemKind::Linux) hid::StopLinuxDeviceEvents();
}

}  // namespace platform
