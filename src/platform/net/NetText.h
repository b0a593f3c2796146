// Small text helpers of the network calls: UTF-8 to the layer's wide text (UTF-32 on Linux,
// UTF-16 on Windows)
// and bounded copies into the fixed character fields of the IP helper structs.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace platform {
namespace net {

// Decodes UTF-8; a malformed or overlong sequence, a surrogate or a value above U+10FFFF
// becomes U+FFFD, so system names of any bytes still give a defined text.
inline std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned need = 0;
        char32_t value = 0;
        char32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            need = 1, value = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2, value = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3, value = c & 0x07, min = 0x10000;
        } else {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (unsigned k = 0; k < need; ++k, ++j) {
            if (j >= n || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            value = (value << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
        }
        if (!ok || value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            out.push_back(L'\xFFFD');
            i = j;  // resume at the first byte that did not continue the sequence
            continue;
        }
        if (sizeof(wchar_t) == 2 && value > 0xFFFF) {  // UTF-16 (Windows): a surrogate pair
            value -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (value >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (value & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(value));
        }
        i = j;
    }
    return out;
}

// Copies at most capacity-1 bytes and terminates; the destination is assumed zeroed.
inline void CopyText(char* destination, std::size_t capacity, const std::string& text) {
    const std::size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(destination, text.data(), length);
    destination[length] = '\0';
}

}  // namespace net
}  // namespace platform
