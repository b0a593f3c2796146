// Small text helpers that every layer and the programs share: ASCII case and whole numbers
// read strictly. Header-only and free of the system's headers, so including it links nothing.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {

// Lower-cases ASCII letters only; other bytes (UTF-8 sequences among them) stay as they are.
inline std::string ToLowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A whole number in `base` within [low, high] and nothing else: no leading space or '+', no
// trailing text, no overflow. A leading '-' is read; base 16 also takes a 0x prefix.
inline bool ParseWholeNumber(const std::string& text, long long low, long long high, long long& out,
                             int base = 10) {
    if (text.empty() || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

}  // namespace platform
