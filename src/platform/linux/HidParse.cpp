/*
 * Turns the text and bytes Linux gives for a hidraw interface into Windows-form device paths, and
 * reads the identifying fields back out of such a path. The small parsers return an empty optional
 * on malformed text, while the descriptor walk reports a fault through a flag and keeps what it
 * had collected. Path building runs from a description through an instance text, which hashes the
 * physical location, to the final string. The functions share no mutable state, so no call depends
 * on an earlier one, but the builder and the path parser must agree on field order and widths.
 */
#include "platform/linux/HidParse.h"

#include <cctype>
#include <cstdio>

#include "platform/TextUtil.h"

namespace platform {
namespace hid {
namespace {

// Must stay lower case here: MakeDevicePath appends it as is and lower-cases only the instance.
constexpr char kHidInterfaceClassText[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Deeper nesting than this is not a real descriptor; refusing it bounds the global stack.
constexpr std::size_t kMaxGlobalStack = 32;

// Eight digits fill 32 bits exactly, so the length limit, which counts leading zeros too, keeps
// the shift from losing digits. *value is written only on success.
bool ParseHex(const std::string& text, std::uint32_t* value) {
    if (text.empty() || text.size() > 8) return false;
    std::uint32_t result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = (result << 4) | static_cast<std::uint32_t>(digit);
    }
    *value = result;
    return true;
}

// Three digits reach at most 999, so the sum cannot overflow before the 255 check. Signs and
// spaces are refused, and "007" gives 7.
std::optional<int> ParseSmallDecimal(const std::string& text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    return value;
}

// Item data is little-endian: bytes 00 FF give 0xFF00. An item without data gives 0. Callers pass
// at most 4 bytes, since a larger shift would exceed the 32-bit value.
std::uint32_t ItemValue(const std::uint8_t* data, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    return value;
}

// Reads exactly `width` hex digits at `pos`.
bool ReadHexField(const std::string& text, std::size_t pos, std::size_t width,
                  std::uint32_t* value) {
    // Without this check substr would return a shortened field, which ParseHex would accept, or
    // throw when pos lies past the end.
    if (pos + width > text.size()) return false;
    return ParseHex(text.substr(pos, width), value);
}

}  // namespace

std::map<std::string, std::string> ParseUevent(const std::string& text) {
    std::map<std::string, std::string> result;
    std::size_t start = 0;
    // A start equal to the size is still a valid substr position and yields an empty line, which
    // is skipped. The step to end + 1 then ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t eq = line.find('=');
        // Splits at the first '=', so a value may itself contain '='.
        if (eq != std::string::npos && eq > 0) result[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return result;
}

std::optional<HidId> ParseHidId(const std::string& value) {
    std::size_t first = value.find(':');
    if (first == std::string::npos) return std::nullopt;
    std::size_t second = value.find(':', first + 1);
    // Exactly two colons are accepted; a third makes the whole value invalid.
    if (second == std::string::npos || value.find(':', second + 1) != std::string::npos)
        return std::nullopt;
    std::uint32_t bus, vendor, product;
    if (!ParseHex(value.substr(0, first), &bus) ||
        !ParseHex(value.substr(first + 1, second - first - 1), &vendor) ||
        !ParseHex(value.substr(second + 1), &product))
        return std::nullopt;
    if (bus > 0xFFFF || vendor > 0xFFFF || product > 0xFFFF) return std::nullopt;
    HidId id;
    id.bus = static_cast<std::uint16_t>(bus);
    id.vendorId = static_cast<std::uint16_t>(vendor);
    id.productId = static_cast<std::uint16_t>(product);
    return id;
}

std::optional<int> ParseInterfaceNumber(const std::string& hidPhys) {
    static const std::string kMarker = "/input";
    // The last marker counts, and everything after it must be digits, so text following the number
    // makes the result empty.
    std::size_t pos = hidPhys.rfind(kMarker);
    if (pos == std::string::npos) return std::nullopt;
    return ParseSmallDecimal(hidPhys.substr(pos + kMarker.size()));
}

std::optional<int> ParseInterfaceFromSysfsName(const std::string& name) {
    std::size_t colon = name.find(':');
    std::size_t dot = name.rfind('.');
    // Ports behind a hub put dots before the colon: "1-2.3:1.0" gives 0 from its last dot, while
    // "1-2.3:1" is refused because its only dot precedes the colon.
    if (colon == std::string::npos || dot == std::string::npos || dot < colon) return std::nullopt;
    return ParseSmallDecimal(name.substr(dot + 1));
}

// One pass that tracks just the usage page, the first pending usage and the nesting depth. For
// bytes 05 01 09 06 A1 01 C0 the page becomes 1, the usage 6, A1 opens a collection at depth 0 and
// records {1, 6}, and C0 closes it. A null or empty descriptor is valid with no collections.
ReportDescriptorInfo ParseReportDescriptor(const std::uint8_t* data, std::size_t size) {
    ReportDescriptorInfo info;
    if (data == nullptr) size = 0;

    std::uint16_t usagePage = 0;
    std::vector<std::uint16_t> pageStack;
    // The first Usage since the last main item: the usage of a collection opened next.
    bool haveUsage = false;
    std::uint32_t usage = 0;
    bool usageExtended = false;  // a 4-byte usage carries its own page in the high half
    std::size_t depth = 0;

    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t prefix = data[pos];
        if (prefix == 0xFE) {  // long item: size, tag, data
            // The first test must come first: it guarantees that the length byte at pos + 1 exists
            // before the second one reads it.
            if (pos + 3 > size || pos + 3 + data[pos + 1] > size) {
                info.valid = false;
                return info;
            }
            pos += 3 + static_cast<std::size_t>(data[pos + 1]);
            continue;
        }
        // The two low prefix bits are a size code, not a count: code 3 means four data bytes.
        static const std::size_t kSizes[4] = {0, 1, 2, 4};
        const std::size_t itemSize = kSizes[prefix & 0x03];
        if (pos + 1 + itemSize > size) {
            info.valid = false;
            return info;
        }
        const std::uint32_t value = ItemValue(data + pos + 1, itemSize);
        const int type = (prefix >> 2) & 0x03;
        const int tag = prefix >> 4;
        pos += 1 + itemSize;

        if (type == 0) {        // main
            if (tag == 0x0A) {  // Collection
                if (depth == 0) {
                    TopLevelCollection collection;
                    // A four-byte usage of 0xFF000001 gives page 0xFF00 and usage 1. Shorter
                    // usages take the page in force when the collection opens, even if it changed
                    // after the usage was read.
                    collection.usagePage = (haveUsage && usageExtended)
                                               ? static_cast<std::uint16_t>(usage >> 16)
                                               : usagePage;
                    collection.usage = haveUsage ? static_cast<std::uint16_t>(usage & 0xFFFF) : 0;
                    info.collections.push_back(collection);
                }
                ++depth;
            } else if (tag == 0x0C) {  // End Collection
                // depth is unsigned, so an unmatched End Collection would wrap it to a huge value
                // and hide later top-level collections.
                if (depth == 0) {
                    info.valid = false;
                    return info;
                }
                --depth;
            }
            haveUsage = false;   // local items end with every main item
        } else if (type == 1) {  // global
            if (tag == 0x00) {
                usagePage = static_cast<std::uint16_t>(value);
            } else if (tag == 0x08) {
                info.usesReportIds = true;
            } else if (tag == 0x0A) {  // Push
                if (pageStack.size() >= kMaxGlobalStack) {
                    info.valid = false;
                    return info;
                }
                // Push saves the whole global state, but the usage page is the only global value
                // this walk needs to restore.
                pageStack.push_back(usagePage);
            } else if (tag == 0x0B) {  // Pop
                if (pageStack.empty()) {
                    info.valid = false;
                    return info;
                }
                usagePage = pageStack.back();
                pageStack.pop_back();
            }
        } else if (type == 2) {  // local
            // Further usages before the same main item are ignored, so the first one names the
            // collection.
            if (tag == 0x00 && !haveUsage) {
                haveUsage = true;
                usage = value;
                usageExtended = itemSize == 4;
            }
        }
    }
    // Collections left open mark the result invalid, yet those already recorded stay in the list.
    if (depth != 0) info.valid = false;
    return info;
}

// The XOR comes before the multiplication, which wraps modulo 2^32. The result ends up in device
// paths, so changing the constants or the order changes every path. Reading bytes as unsigned char
// keeps values above 0x7F from being sign-extended.
std::uint32_t Fnv1a32(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

// Vendor 0x3B9E, product 0x0F15, interface 0 and collection 2 give a path starting
// "\\?\hid#vid_3b9e&pid_0f15&mi_00&col02#". ParseDevicePath expects &mi_ before &col, so the order
// must stay.
std::string MakeDevicePath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber,
                           int collection, const std::string& instance) {
    char head[64];
    std::snprintf(head, sizeof head, "\\\\?\\hid#vid_%04x&pid_%04x", vendorId, productId);
    std::string path = head;
    if (interfaceNumber >= 0) {
        char mi[16];
        std::snprintf(mi, sizeof mi, "&mi_%02x", interfaceNumber & 0xFF);
        path += mi;
    }
    if (collection > 0) {
        char col[16];
        // The remainder holds the field to two digits; MakeDevicePaths passes at most 99, so its
        // numbers are not altered.
        std::snprintf(col, sizeof col, "&col%02d", collection % 100);
        path += col;
    }
    path += '#';
    path += ToLowerAscii(instance);
    path += '#';
    path += kHidInterfaceClassText;
    return path;
}

// The index here is 0-based while &col is 1-based: the second collection has &col02 and an
// instance ending in 0001.
std::string MakeInstance(const std::string& physicalLocation, int collectionIndex) {
    char text[32];
    std::snprintf(text, sizeof text, "7&%08x&0&%04x", Fnv1a32(physicalLocation),
                  static_cast<unsigned>(collectionIndex) & 0xFFFFu);
    return text;
}

std::vector<std::string> MakeDevicePaths(const HidrawDescription& description) {
    // Windows names the USB interface only for composite devices; an unknown count keeps
    // it, which is what the MCU's composite device needs.
    int interfaceNumber = -1;
    // An interface count of 1 drops the number, and so does a bus other than USB. Both optionals
    // are tested before they are read.
    if (description.id.bus == 0x0003 && description.interfaceNumber &&
        (!description.interfaceCount || *description.interfaceCount > 1))
        interfaceNumber = *description.interfaceNumber;

    std::vector<std::string> paths;
    const std::size_t collections = description.topLevelCollections;
    // A count of 0 is treated like 1, so every interface gets at least one path.
    if (collections <= 1) {
        paths.push_back(MakeDevicePath(description.id.vendorId, description.id.productId,
                                       interfaceNumber, 0,
                                       MakeInstance(description.physicalLocation, 0)));
        return paths;
    }
    // colNN has two digits; a descriptor with more collections than that is not real.
    const std::size_t shown = collections > 99 ? 99 : collections;
    for (std::size_t i = 0; i < shown; ++i) {
        const int index = static_cast<int>(i);
        paths.push_back(MakeDevicePath(description.id.vendorId, description.id.productId,
                                       interfaceNumber, index + 1,
                                       MakeInstance(description.physicalLocation, index)));
    }
    return paths;
}

// Reads fields left to right with pos as a cursor. Upper-case input is accepted, and the text
// before "hid#vid_" is not examined.
std::optional<ParsedDevicePath> ParseDevicePath(const std::string& path) {
    const std::string text = ToLowerAscii(path);
    static const std::string kHead = "hid#vid_";
    std::size_t pos = text.find(kHead);
    if (pos == std::string::npos) return std::nullopt;
    pos += kHead.size();
    ParsedDevicePath parsed;
    std::uint32_t value;
    if (!ReadHexField(text, pos, 4, &value)) return std::nullopt;
    parsed.vendorId = static_cast<std::uint16_t>(value);
    pos += 4;
    // pos cannot exceed the text length here, because ReadHexField has confirmed the four digits
    // just skipped; compare would throw otherwise. Text that ends early simply compares unequal.
    if (text.compare(pos, 5, "&pid_") != 0) return std::nullopt;
    pos += 5;
    if (!ReadHexField(text, pos, 4, &value)) return std::nullopt;
    parsed.productId = static_cast<std::uint16_t>(value);
    pos += 4;
    if (text.compare(pos, 4, "&mi_") == 0) {
        if (!ReadHexField(text, pos + 4, 2, &value)) return std::nullopt;
        parsed.interfaceNumber = static_cast<int>(value);
        pos += 6;
    }
    if (text.compare(pos, 4, "&col") == 0) {
        if (pos + 6 > text.size() || !std::isdigit(static_cast<unsigned char>(text[pos + 4])) ||
            !std::isdigit(static_cast<unsigned char>(text[pos + 5])))
            return std::nullopt;
        parsed.collection = (text[pos + 4] - '0') * 10 + (text[pos + 5] - '0');
        pos += 6;
    }
    // Requiring '#' right after the last field refuses a third collection digit or &col placed
    // before &mi_. What follows the '#' is not checked.
    if (pos >= text.size() || text[pos] != '#') return std::nullopt;
    return parsed;
}

std::wstring WidenAscii(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    // Going through unsigned char maps a byte such as 0xE9 to 0x00E9 rather than a sign-extended
    // value. Each byte becomes one wide character, with no UTF-8 decoding.
    for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
    return wide;
}

}  // namespace hid
}  // namespace platform
