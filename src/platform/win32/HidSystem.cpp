// On Windows the HID seam's calls reach the layer only with the simulated system chosen
// (the real system is the SetupAPI, HID and file calls themselves, see Router.cpp).
#include "platform/hid/HidSystem.h"

#include "platform/sim/SimHid.h"

namespace platform {
namespace hid {

HidSystem& CurrentHidSystem() {
    return sim::SimHid::System();
}

}  // namespace hid
}  // namespace platform
