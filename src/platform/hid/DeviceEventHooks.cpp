#include "platform/DeviceNotify.h"

namespace platform {

// The device-event seam fills these in; until then no source runs.
void DeviceEventListenerAdded() {}
void DeviceEventListenerRemoved() {}

}  // namespace platform
