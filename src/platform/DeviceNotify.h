// Delivery of HID device-interface events to the windows registered with
// RegisterDeviceNotificationW. The device-event seam (Linux uevents, or the simulation's
// plug and unplug) calls DeliverDeviceInterfaceEvent; every window registered for the HID
// interface class receives WM_DEVICECHANGE on its own thread, with a
// DEV_BROADCAST_DEVICEINTERFACE_W naming the path. The call returns once every window
// procedure has run (as a sent message does), so the path stays valid for the call.
#pragma once

#include <string>

#include "platform/win/Types.h"

namespace platform {

// arrival: DBT_DEVICEARRIVAL when true, DBT_DEVICEREMOVECOMPLETE when false.
void DeliverDeviceInterfaceEvent(const GUID& interfaceClass, bool arrival,
                                 const std::wstring& devicePath);

}  // namespace platform

namespace platform {

// Called by RegisterDeviceNotificationW / UnregisterDeviceNotification as the number of
// registrations for the HID interface class changes; the device-event seam starts its
// source (the Linux uevent monitor) with the first and stops it after the last.
// Defined by the device-event seam (src/platform/hid).
void DeviceEventListenerAdded();
void DeviceEventListenerRemoved();

}  // namespace platform
