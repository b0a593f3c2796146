// The Linux side of the HID seam: hidraw interfaces found through sysfs, opened as
// /dev/hidrawN, with Windows-form device paths (platform/linux/HidParse.h gives the rules).
//
// Report ID byte: Windows always puts the report ID first (0 for a device without report
// IDs). hidraw does the same for writes (byte 0 is the report ID; 0 is stripped for a
// device without IDs) and for reads of numbered reports, so both pass through unchanged;
// for a device whose descriptor has no Report ID item, hidraw reads give the bare data and
// ReadReport puts the 0 byte in front, as Windows would.
//
// Reads poll the hidraw descriptor together with an eventfd that CancelReads and Close
// signal, so a blocked read ends without its descriptor being closed under it; the
// descriptors are closed when the last reference to the connection goes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid/HidSystem.h"
#include "platform/linux/HidParse.h"

namespace platform {
namespace hid {

// One hidraw node with everything the paths and attributes need.
struct HidrawNode {
    std::string name;     // "hidraw0"
    std::string devNode;  // "/dev/hidraw0"
    HidrawDescription description;
    std::uint16_t versionNumber = 0;
    bool usesReportIds = false;
    std::vector<std::string> paths;  // Windows-form, one per top-level collection
};

// Reads one hidraw node's sysfs directory (`/sys/class/hidraw/hidrawN`, or the node's
// syspath from udev); `devDir` is where its device node lives ("/dev"). Nothing when the
// directory does not describe a HID device (no HID_ID).
std::optional<HidrawNode> DescribeHidraw(const std::string& classEntryDir,
                                         const std::string& devDir);

// Every hidraw node under `sysfsRoot`/class/hidraw, in node-number order.
std::vector<HidrawNode> EnumerateHidraw(const std::string& sysfsRoot = "/sys",
                                        const std::string& devDir = "/dev");

// A Linux implementation over another sysfs root and device directory (tests use a
// fixture tree and FIFOs standing in for /dev/hidrawN).
std::unique_ptr<HidSystem> MakeLinuxHidSystem(const std::string& sysfsRoot,
                                              const std::string& devDir);

// The Linux implementation over the real /sys and /dev.
HidSystem& LinuxHidSystemInstance();

// Turns hidraw add/remove uevents into device-interface events: remembers the paths of
// each node, since a removed node's sysfs directory is gone by the time its event comes.
// Not thread-safe; the uevent monitor thread owns one.
class HidrawEventTracker {
public:
    struct Event {
        bool arrival;
        std::string path;
    };

    // The nodes present when monitoring starts: remembered, no events.
    void Prime(const std::vector<HidrawNode>& nodes);
    // A node was added (or changed): arrivals for its new paths, removals for paths it
    // no longer has.
    std::vector<Event> OnAdd(const HidrawNode& node);
    // A node was removed: removals for every path it had.
    std::vector<Event> OnRemove(const std::string& nodeName);

private:
    std::map<std::string, std::vector<std::string>> pathsByNode_;
};

}  // namespace hid
}  // namespace platform
