// Showing text that came from the network: every text a host sends (its name, SSIDs, the
// board's network name, a result text) is untrusted and is escaped before it reaches a
// terminal or a JSON document.
#pragma once

#include <string>

#include "client/QXClientExport.h"

namespace qxclient {

// The text with control bytes (below 0x20, and 0x7F) shown as \xNN and backslashes doubled;
// other bytes, UTF-8 included, unchanged.
QXMP_CLIENT_API std::string Printable(const std::string& text);

// The text as the inside of a JSON string. Bytes that are not valid UTF-8 become U+FFFD, so
// the output is always valid JSON.
QXMP_CLIENT_API std::string JsonEscape(const std::string& text);

}  // namespace qxclient
