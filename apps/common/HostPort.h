// ADDR:PORT as the programs' options write it; an IPv6 address may stand in brackets.
#pragma once

#include <string>

#include "platform/TextUtil.h"

namespace qxapp {

// Splits at the last ':'; the port is a whole number from lowestPort to 65535 (0 lets the
// system choose where that makes sense). False, with host and port untouched, otherwise.
inline bool SplitHostPort(const std::string& text, int lowestPort, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    long long p = 0;
    if (!platform::ParseWholeNumber(text.substr(colon + 1), lowestPort, 65535, p)) return false;
    std::string h = text.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return false;
    host = h;
    port = static_cast<int>(p);
    return true;
}

}  // namespace qxapp
