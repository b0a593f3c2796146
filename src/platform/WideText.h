// Wide text from the system (device paths, adapter names) as the narrow UTF-8 text that the
// library uses throughout. Header-only over the Windows call, so it links nothing more.
#pragma once

#include <string>

#include "platform/Win32.h"

namespace platform {

// A NUL-terminated wide text (device paths, adapter names) as UTF-8 (code page 65001);
// empty for a null text or when the conversion fails.
inline std::string WideToUtf8(LPCWSTR text) {
    if (text == nullptr) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string buffer(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, &buffer[0], size, nullptr, nullptr) <= 0)
        return std::string();
    buffer.resize(static_cast<std::size_t>(size) - 1);  // the terminating NUL
    return buffer;
}

}  // namespace platform
