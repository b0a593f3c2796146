#include "netinfo/MacText.h"

#include <cstdio>

std::string FormatMac(const unsigned char* bytes, unsigned length) {
    std::string text;
    if (bytes == nullptr) return text;
    text.reserve(length * 3);
    for (unsigned i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
        if (i + 1 < length) text += ':';
    }
    return text;
}
