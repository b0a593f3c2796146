// ADDR:PORT as the programs' options write it; an IPv6 address may stand in brackets.
#pragma once

#include <string>

#include "platform/TextUtil.h"
#include "utils/PosixSockets.h"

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

// The numeric address to listen on for `host`: a numeric address as it is, a name (such as
// localhost) resolved, its first IPv4 address preferred. False, with `error`, when the name
// does not resolve.
inline bool NumericListenAddress(const std::string& host, std::string& numeric,
                                 std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    const addrinfo* pick = found;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    char text[NI_MAXHOST] = {};
    const int named = ::getnameinfo(pick->ai_addr, static_cast<socklen_t>(pick->ai_addrlen), text,
                                    sizeof text, nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    if (named != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(named);
        return false;
    }
    numeric = text;
    return true;
}

}  // namespace qxapp
