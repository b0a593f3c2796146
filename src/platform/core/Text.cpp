// UTF-8 <-> wide text. WCHAR is a 32-bit wchar_t here, so wide text is UTF-32.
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

// Decodes one scalar value starting at in[i]; advances i. Returns false for a malformed
// sequence (overlong, surrogate, above U+10FFFF, truncated), consuming one byte.
bool DecodeUtf8(const unsigned char* in, std::size_t length, std::size_t& i, char32_t& out) {
    unsigned char lead = in[i];
    if (lead < 0x80) {
        out = lead;
        ++i;
        return true;
    }
    std::size_t extra;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return false;
    }
    if (length - i <= extra) {  // fewer continuation bytes than the lead announces
        ++i;
        return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        unsigned char c = in[i + k];
        if ((c & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        value = (value << 6) | (c & 0x3F);
    }
    if (value < minimum || !IsScalarValue(value)) {
        ++i;
        return false;
    }
    i += extra + 1;
    out = value;
    return true;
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

// The sizing protocol shared by both directions: size 0 asks for the size needed.
template <class Char>
int Deliver(const std::basic_string<Char>& converted, Char* output, int outputSize) {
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

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR input, int inputLength, LPWSTR output,
                        int outputSize) {
    if (!CheckArguments(codePage, input, inputLength, output, outputSize)) return 0;
    if ((flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t length = inputLength == -1 ? std::char_traits<char>::length(input) + 1
                                           : static_cast<std::size_t>(inputLength);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(input);
    std::wstring converted;
    converted.reserve(length);
    for (std::size_t i = 0; i < length;) {
        char32_t c;
        if (!DecodeUtf8(bytes, length, i, c)) {
            if (flags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = kReplacement;
        }
        converted += static_cast<wchar_t>(c);
    }
    return Deliver(converted, output, outputSize);
}
