// Pure parsing of the Linux HID seam, on fixture data laid out as the kernel's sysfs files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/HidParse.h"

using namespace platform::hid;

namespace {

// A vendor-defined interface with two top-level collections, each with its own report ID
// (0xFB plain reports, 0xFC adapter-prefixed reports), 63 data bytes each way.
const std::vector<std::uint8_t> kMcuDescriptor = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0xFB,        //   Report ID (0xFB)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,              // End Collection
    0x06, 0x01, 0xFF,  // Usage Page (Vendor 0xFF01)
    0x09, 0x02,        // Usage (2)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0xFC,        //   Report ID (0xFC)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x02,        //   Input
    0x09, 0x02,        //   Usage (2)
    0x91, 0x02,        //   Output
    0xC0,              // End Collection
};

// The boot keyboard of the HID class definition: one collection, no report IDs.
const std::vector<std::uint8_t> kBootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// A touch adapter: digitizer with a nested (logical) collection, a mouse, and a vendor
// collection reached through an extended 4-byte usage and Push/Pop.
const std::vector<std::uint8_t> kTouchAdapter = {
    0x05, 0x0D,  // Usage Page (Digitizer)
    0x09, 0x04,  // Usage (Touch Screen)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x01,  //   Report ID (1)
    0x09, 0x22,  //   Usage (Finger)
    0xA1, 0x02,  //   Collection (Logical): nested, not top level
    0x09, 0x42, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01,
    0x81, 0x02, 0x95, 0x07, 0x81, 0x03,  //   padding
    0xC0,                                //   End Collection
    0xC0,                                // End Collection
    0x05, 0x01, 0x09, 0x02,              // Usage Page (Generic Desktop), Usage (Mouse)
    0xA1, 0x01,                          // Collection (Application)
    0x85, 0x02, 0x09, 0x01, 0xA1, 0x00,  //   Collection (Physical)
    0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0,
    0xA4,                          // Push
    0x05, 0x09,                    // Usage Page (Button), undone by Pop
    0xB4,                          // Pop
    0x0B, 0x01, 0x00, 0x00, 0xFF,  // Usage (0xFF00:0001), extended
    0xA1, 0x01,                    // Collection (Application)
    0x85, 0x03, 0x09, 0x01, 0x95, 0x3F, 0x91, 0x02, 0xC0,
};

}  // namespace

TEST(HidParse, UeventFileOfAHidDevice) {
    const std::string text =
        "DRIVER=hid-generic\n"
        "HID_ID=0003:00003B9E:00000F15\n"
        "HID_NAME=HALVO MCU\n"
        "HID_PHYS=usb-0000:00:14.0-2/input0\n"
        "HID_UNIQ=\n"
        "MODALIAS=hid:b0003g0001v00003B9Ep00000F15\r\n"
        "not a pair\n"
        "=no key\n"
        "DRIVER=hid-multitouch";  // a later key wins; no final newline
    const auto uevent = ParseUevent(text);
    EXPECT_EQ(uevent.at("HID_ID"), "0003:00003B9E:00000F15");
    EXPECT_EQ(uevent.at("HID_NAME"), "HALVO MCU");
    EXPECT_EQ(uevent.at("HID_UNIQ"), "");
    EXPECT_EQ(uevent.at("MODALIAS"), "hid:b0003g0001v00003B9Ep00000F15");
    EXPECT_EQ(uevent.at("DRIVER"), "hid-multitouch");
    EXPECT_EQ(uevent.size(), 6u);
    EXPECT_TRUE(ParseUevent("").empty());
}

TEST(HidParse, HidIdValues) {
    struct Case {
        const char* text;
        bool ok;
        std::uint16_t bus, vendor, product;
    } cases[] = {
        {"0003:00003B9E:00000F15", true, 3, 0x3B9E, 0x0F15},
        {"0005:0000046D:0000B33F", true, 5, 0x046D, 0xB33F},
        {"3:10e0:aa55", true, 3, 0x10E0, 0xAA55},
        {"0003:00013B9E:00000F15", false, 0, 0, 0},  // vendor beyond 16 bits
        {"0003:00003B9E", false, 0, 0, 0},
        {"0003:00003B9E:00000F15:1", false, 0, 0, 0},
        {"0003::00000F15", false, 0, 0, 0},
        {"0003:0000XB9E:00000F15", false, 0, 0, 0},
        {"0003:000000003B9E:0F15", false, 0, 0, 0},  // more than 8 digits
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = ParseHidId(c.text);
        ASSERT_EQ(id.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(id->bus, c.bus);
        EXPECT_EQ(id->vendorId, c.vendor);
        EXPECT_EQ(id->productId, c.product);
    }
}

TEST(HidParse, InterfaceNumbers) {
    EXPECT_EQ(ParseInterfaceNumber("usb-0000:00:14.0-2/input0"), 0);
    EXPECT_EQ(ParseInterfaceNumber("usb-0000:00:14.0-2.4/input12"), 12);
    EXPECT_FALSE(ParseInterfaceNumber("usb-0000:00:14.0-2/input"));
    EXPECT_FALSE(ParseInterfaceNumber("usb-0000:00:14.0-2/input256"));
    EXPECT_FALSE(ParseInterfaceNumber("usb-0000:00:14.0-2/input1x"));
    EXPECT_FALSE(ParseInterfaceNumber("00:1a:7d:da:71:13"));  // Bluetooth: an address
    EXPECT_FALSE(ParseInterfaceNumber(""));

    EXPECT_EQ(ParseInterfaceFromSysfsName("1-2:1.0"), 0);
    EXPECT_EQ(ParseInterfaceFromSysfsName("3-1.4.2:1.3"), 3);
    EXPECT_FALSE(ParseInterfaceFromSysfsName("1-2"));
    EXPECT_FALSE(ParseInterfaceFromSysfsName("0003:3B9E:0F15.0001x"));
}

TEST(HidParse, TopLevelCollectionsAndReportIds) {
    auto mcu = ParseReportDescriptor(kMcuDescriptor.data(), kMcuDescriptor.size());
    EXPECT_TRUE(mcu.valid);
    EXPECT_TRUE(mcu.usesReportIds);
    ASSERT_EQ(mcu.collections.size(), 2u);
    EXPECT_EQ(mcu.collections[0].usagePage, 0xFF00);
    EXPECT_EQ(mcu.collections[0].usage, 1);
    EXPECT_EQ(mcu.collections[1].usagePage, 0xFF01);
    EXPECT_EQ(mcu.collections[1].usage, 2);

    auto keyboard = ParseReportDescriptor(kBootKeyboard.data(), kBootKeyboard.size());
    EXPECT_TRUE(keyboard.valid);
    EXPECT_FALSE(keyboard.usesReportIds);
    ASSERT_EQ(keyboard.collections.size(), 1u);
    EXPECT_EQ(keyboard.collections[0].usagePage, 0x01);
    EXPECT_EQ(keyboard.collections[0].usage, 0x06);

    auto touch = ParseReportDescriptor(kTouchAdapter.data(), kTouchAdapter.size());
    EXPECT_TRUE(touch.valid);
    ASSERT_EQ(touch.collections.size(), 3u);  // nested and physical collections do not count
    EXPECT_EQ(touch.collections[0].usagePage, 0x0D);
    EXPECT_EQ(touch.collections[0].usage, 0x04);
    EXPECT_EQ(touch.collections[1].usagePage, 0x01);
    EXPECT_EQ(touch.collections[1].usage, 0x02);
    EXPECT_EQ(touch.collections[2].usagePage, 0xFF00);
    EXPECT_EQ(touch.collections[2].usage, 0x01);
}

TEST(HidParse, MalformedDescriptors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t collections;
    } cases[] = {
        {"truncated item data", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x26, 0xFF}, 1},
        {"end collection at top level", {0xC0, 0xA1, 0x01, 0xC0}, 0},
        {"collection never closed", {0x09, 0x01, 0xA1, 0x01, 0xA1, 0x02, 0xC0}, 1},
        {"long item past the end", {0xFE, 0x10, 0x00, 0x01}, 0},
        {"pop without push", {0xB4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = ParseReportDescriptor(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(info.valid);
        EXPECT_EQ(info.collections.size(), c.collections);
    }
    // A well-formed long item is skipped.
    const std::vector<std::uint8_t> longItem = {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0xA1, 0x01, 0xC0};
    auto info = ParseReportDescriptor(longItem.data(), longItem.size());
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.collections.size(), 1u);
    EXPECT_TRUE(ParseReportDescriptor(nullptr, 0).valid);
}

TEST(HidParse, DevicePathSynthesis) {
    const std::string kClass = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    // FNV-1a of the two physical locations below: 87311941 and 863117ae.
    HidrawDescription mcu;
    mcu.id = {0x0003, 0x3B9E, 0x0F15};
    mcu.interfaceNumber = 0;
    mcu.interfaceCount = 2;
    mcu.physicalLocation = "usb-0000:00:14.0-2/input0";
    EXPECT_EQ(
        MakeDevicePaths(mcu),
        std::vector<std::string>{"\\\\?\\hid#vid_3b9e&pid_0f15&mi_00#7&87311941&0&0000" + kClass});

    HidrawDescription composite = mcu;
    composite.id.productId = 0x0F2A;
    composite.topLevelCollections = 2;
    EXPECT_EQ(MakeDevicePaths(composite),
              (std::vector<std::string>{
                  "\\\\?\\hid#vid_3b9e&pid_0f2a&mi_00&col01#7&87311941&0&0000" + kClass,
                  "\\\\?\\hid#vid_3b9e&pid_0f2a&mi_00&col02#7&87311941&0&0001" + kClass}));

    // A single-interface USB device carries no mi_; the 309 board shows its collections.
    HidrawDescription board;
    board.id = {0x0003, 0x10E0, 0xAA55};
    board.interfaceNumber = 1;
    board.interfaceCount = 1;
    board.physicalLocation = "usb-0000:00:14.0-2/input1";
    board.topLevelCollections = 3;
    auto paths = MakeDevicePaths(board);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], "\\\\?\\hid#vid_10e0&pid_aa55&col01#7&863117ae&0&0000" + kClass);
    EXPECT_EQ(paths[2], "\\\\?\\hid#vid_10e0&pid_aa55&col03#7&863117ae&0&0002" + kClass);

    // Unknown interface count keeps mi_; a Bluetooth device never has one.
    HidrawDescription unknownCount = mcu;
    unknownCount.interfaceCount.reset();
    EXPECT_NE(MakeDevicePaths(unknownCount)[0].find("&mi_00#"), std::string::npos);
    HidrawDescription bluetooth = mcu;
    bluetooth.id.bus = 0x0005;
    EXPECT_EQ(MakeDevicePaths(bluetooth)[0].find("&mi_"), std::string::npos);
    // Interface numbers are two hex digits, as Windows writes them.
    EXPECT_NE(MakeDevicePath(0x3B9E, 0x0F15, 10, 0, "7&0&0&0000").find("&mi_0a#"),
              std::string::npos);
}

TEST(HidParse, DevicePathsParseBack) {
    struct Case {
        const char* path;
        bool ok;
        std::uint16_t vendor, product;
        int mi, col;
    } cases[] = {
        {"\\\\?\\hid#vid_3b9e&pid_0f15&mi_00#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         true, 0x3B9E, 0x0F15, 0, 0},
        {"\\\\?\\HID#VID_3B9E&PID_0F20&MI_00&COL02#8&2&0&0001#{x}", true, 0x3B9E, 0x0F20, 0, 2},
        {"\\\\?\\hid#vid_10e0&pid_aa55&col01#7&3&0&0000#{x}", true, 0x10E0, 0xAA55, -1, 1},
        {"\\\\?\\hid#vid_10e0&pid_aa55&col1#7", false, 0, 0, 0, 0},
        {"\\\\?\\hid#vid_10e0&pid_aa5", false, 0, 0, 0, 0},
        {"\\\\?\\usb#vid_10e0&pid_aa55#x", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto parsed = ParseDevicePath(c.path);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parsed->vendorId, c.vendor);
        EXPECT_EQ(parsed->productId, c.product);
        EXPECT_EQ(parsed->interfaceNumber, c.mi);
        EXPECT_EQ(parsed->collection, c.col);
    }
    // Synthesis and parsing agree.
    auto back = ParseDevicePath(MakeDevicePath(0x3B9E, 0x0F3F, 0, 2, MakeInstance("p", 1)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->productId, 0x0F3F);
    EXPECT_EQ(back->collection, 2);
}
