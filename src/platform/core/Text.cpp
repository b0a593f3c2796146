// Wide text to UTF-8. WCHAR is a 32-bit wchar_t here, so wide text is UTF-32.
#include <string>

#include "platform/win/Kernel.h"

namespace {

const char32_t kReplacement = 0xFFFD;

bool IsScalarValue(char32_t c) {
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool CheckArguments(UINT codePage, const void* input, int inputLength, const void* output,
                    int outputSize) {
    if (codePage != CP_UTF8 || input == nullptr || inputLength == 0 || inputLength < -1 ||
        outputSize < 0 || (outputSize > 0 && output == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// The documented sizing protocol: size 0 asks for the size needed.
int Deliver(const std::string& converted, char* output, int outputSize) {
    if (converted.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int needed = static_cast<int>(converted.size());
    if (outputSize == 0) return needed;
    if (needed > outputSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    converted.copy(output, converted.size());
    return needed;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR input, int inputLength, LPSTR output,
                        int outputSize, LPCSTR defaultChar, BOOL* usedDefaultChar) {
    if (!CheckArguments(codePage, input, inputLength, output, outputSize)) return 0;
    // As on Windows, UTF-8 has no default character.
    if (defaultChar != nullptr || usedDefaultChar != nullptr ||
        (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With length -1 the input runs to its NUL, which is converted too.
    std::size_t length = inputLength == -1 ? std::char_traits<wchar_t>::length(input) + 1
                                           : static_cast<std::size_t>(inputLength);
    std::string converted;
    converted.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char32_t c = static_cast<char32_t>(input[i]);
        if (!IsScalarValue(c)) {
            if (flags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = kReplacement;
        }
        AppendUtf8(converted, c);
    }
    return Deliver(converted, output, outputSize);
}
