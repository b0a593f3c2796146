// The text form of a hardware address, as NetworkInfo::mac holds it. The library's own helper:
// not installed, not exported.
#pragma once

#include <string>

// Each byte as "%02x" (lower case), joined by ":"; length 0 (or no bytes) gives an empty text.
std::string FormatMac(const unsigned char* bytes, unsigned length);
