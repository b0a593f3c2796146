// Pure parsing for the Linux HID seam: sysfs uevent text, HID_ID / HID_PHYS values, report
// descriptors, and the synthesis of Windows-form device paths. No I/O here, so everything
// is tested on fixture data and fuzzed (fuzz/HidParse.cpp).
//
// Path synthesis (so the filters "mi_00", "col01", "mi_00&col02" select what they select
// on Windows):
//   \\?\hid#vid_VVVV&pid_PPPP[&mi_NN][&colCC]#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}
//   - VVVV, PPPP: four lower-case hex digits.
//   - &mi_NN: the USB interface number, two hex digits, when the USB device has more than
//     one interface (a composite device), or when that is unknown.
//   - &colCC: the 1-based top-level collection, two decimal digits, when the interface's
//     report descriptor has more than one top-level collection; one path per collection.
//   - <instance>: "7&XXXXXXXX&0&NNNN", XXXXXXXX the FNV-1a hash (8 hex digits) of the
//     device's physical location, NNNN the collection index (0-based, 4 hex digits), so a
//     path stays the same for the same port across enumerations.
// Everything is lower case, as Windows reports device-interface paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace hid {

// KEY=VALUE lines of a sysfs uevent file (or of a udev property list). Lines without '='
// or with an empty key are skipped; a later key replaces an earlier one; a trailing '\r'
// is dropped.
std::map<std::string, std::string> ParseUevent(const std::string& text);

struct HidId {
    std::uint16_t bus = 0;  // 3 USB, 5 Bluetooth, ...
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// HID_ID value "0003:00003B9E:00000F15" (bus:vendor:product, hex). The vendor and product
// fields are 32 bits wide in the text; values above 0xFFFF are refused.
std::optional<HidId> ParseHidId(const std::string& value);

// USB interface number from a HID_PHYS value such as "usb-0000:00:14.0-2/input0"
// ("/inputN" at the end, N decimal 0..255); nothing for other forms.
std::optional<int> ParseInterfaceNumber(const std::string& hidPhys);

// Interface number from a USB interface directory name "1-2:1.0" (after the last '.'),
// as found in a hidraw device's sysfs path.
std::optional<int> ParseInterfaceFromSysfsName(const std::string& name);

struct TopLevelCollection {
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
};

struct ReportDescriptorInfo {
    std::vector<TopLevelCollection> collections;  // in descriptor order
    bool usesReportIds = false;  // a Report ID item appears: reports carry their ID byte
    bool valid = true;           // false: truncated item or unbalanced collections
};

// Walks the short and long items of a HID report descriptor. Top-level collections are
// the Collection items opened at nesting depth 0 (any collection type, as Windows splits
// on them). Malformed input yields valid=false with what was parsed up to the fault.
ReportDescriptorInfo ParseReportDescriptor(const std::uint8_t* data, std::size_t size);

// FNV-1a 32-bit of `text`.
std::uint32_t Fnv1a32(const std::string& text);

// One device path; interfaceNumber -1 leaves out &mi_, collection 0 leaves out &col.
// instance is used as given (lower-cased).
std::string MakeDevicePath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber,
                           int collection, const std::string& instance);

// Instance text "7&XXXXXXXX&0&NNNN" for a physical location and a 0-based collection.
std::string MakeInstance(const std::string& physicalLocation, int collectionIndex);

struct HidrawDescription {
    HidId id;
    std::optional<int> interfaceNumber;   // USB interface, when known
    std::optional<int> interfaceCount;    // interfaces of the USB device, when known
    std::string physicalLocation;         // HID_PHYS, or a stand-in such as the sysfs path
    std::size_t topLevelCollections = 1;  // from the report descriptor (at least 1)
};

// The Windows-form paths of one hidraw interface: one, or one per top-level collection.
std::vector<std::string> MakeDevicePaths(const HidrawDescription& description);

// The inverse for the fields the path carries: vendor, product, mi and col (-1 / 0 when
// absent). Nothing when the text is not a HID device path of this form.
struct ParsedDevicePath {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    int interfaceNumber = -1;
    int collection = 0;
};
std::optional<ParsedDevicePath> ParseDevicePath(const std::string& path);

// ASCII widening for device-event paths (the paths are ASCII by construction).
std::wstring WidenAscii(const std::string& text);

}  // namespace hid
}  // namespace platform
