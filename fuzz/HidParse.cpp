// Fuzzes the hidraw parsers: sysfs uevent text (with the HID_ID and HID_PHYS values it
// carries), report descriptors, and device paths. The first byte picks the parser; the
// rest is its input. Invariants that must hold for any input end the run with a trap.
//
// The parser's source is compiled into this target so that it carries the fuzzer's
// coverage instrumentation (the Platform library is built without it); the target's own
// definitions take precedence over the library's.
#include "platform/linux/HidParse.cpp"  // NOLINT(bugprone-suspicious-include)

#include <cstddef>
#include <cstdint>
#include <string>

using namespace platform::hid;

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

void FuzzUevent(const std::string& text) {
    const auto uevent = ParseUevent(text);
    Check(uevent.size() <= text.size());
    for (const auto& entry : uevent) Check(!entry.first.empty());
    auto id = uevent.find("HID_ID");
    if (id != uevent.end()) ParseHidId(id->second);
    auto phys = uevent.find("HID_PHYS");
    if (phys != uevent.end()) {
        auto number = ParseInterfaceNumber(phys->second);
        if (number) Check(*number >= 0 && *number <= 255);
    }
    ParseInterfaceFromSysfsName(text);
}

void FuzzDescriptor(const std::uint8_t* data, std::size_t size) {
    const ReportDescriptorInfo info = ParseReportDescriptor(data, size);
    // Every top-level collection but an unclosed last one costs a Collection and an End
    // Collection item, one byte each at least.
    Check(info.collections.size() <= (size + 1) / 2);
    HidrawDescription description;
    description.id = {0x0003, 0x3B9E, 0x0F15};
    description.interfaceNumber = 0;
    description.topLevelCollections = info.collections.empty() ? 1 : info.collections.size();
    const auto paths = MakeDevicePaths(description);
    Check(!paths.empty() && paths.size() <= 99);
    for (const std::string& path : paths) {
        auto parsed = ParseDevicePath(path);
        Check(parsed.has_value());
        Check(parsed->vendorId == 0x3B9E && parsed->productId == 0x0F15);
        Check(paths.size() == 1 ? parsed->collection == 0 : parsed->collection >= 1);
    }
}

void FuzzPath(const std::string& text) {
    auto parsed = ParseDevicePath(text);
    if (!parsed) return;
    Check(parsed->interfaceNumber >= -1 && parsed->interfaceNumber <= 255);
    Check(parsed->collection >= 0 && parsed->collection <= 99);
    // What parses can be written again and parses to the same fields.
    auto again =
        ParseDevicePath(MakeDevicePath(parsed->vendorId, parsed->productId, parsed->interfaceNumber,
                                       parsed->collection, MakeInstance(text, 0)));
    Check(again && again->vendorId == parsed->vendorId && again->productId == parsed->productId &&
          again->interfaceNumber == parsed->interfaceNumber &&
          again->collection == parsed->collection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    const std::string text(reinterpret_cast<const char*>(body), length);
    switch (data[0] % 3) {
        case 0:
            FuzzUevent(text);
            break;
        case 1:
            FuzzDescriptor(body, length);
            break;
        default:
            FuzzPath(text);
            break;
    }
    return 0;
}
