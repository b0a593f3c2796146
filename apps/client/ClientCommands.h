// The pieces of qxmp-client that tests reach directly: building a message from command-line
// fields, and printing messages and network-information replies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "message/JMMessage.h"

namespace qxclient {

// Exit codes of qxmp-client.
enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,
    kExitConnect = 2,    // connection refused or address unusable
    kExitHandshake = 3,  // no handshake request from the host in time
    kExitTimeout = 4,    // an expected reply did not come in time (or Ctrl-C while waiting)
    kExitProtocol = 5,   // the host sent bytes that are not frames, or a reply of the wrong class
    kExitClosed = 6,     // the host closed the connection
};

// Sets one member, named as in docs/protocol.md ("note", "echoId", "width", ...), from text.
// Numbers are decimal, or hexadecimal with 0x, within int32. False with `error` set when the
// class has no such member or the value is not such a number.
bool SetField(JM_Message::JMMessageHeader& message, const std::string& name,
              const std::string& value, std::string& error);

// One line: class, type code and every member with its value.
std::string Describe(const JM_Message::JMMessageHeader& message);

// The network-information reply as a table, or as one JSON object. Texts come from the
// host (SSIDs, the board's network name), so the table shows control bytes escaped (\xNN)
// rather than handing them to the terminal.
std::string FormatNetworkTable(const JM_Message::MirrorResponseMessage& reply);
std::string FormatNetworkJson(const JM_Message::MirrorResponseMessage& reply);

// Whether the reply lists the display board's own network (a record of type -1).
bool HasBoardRecord(const JM_Message::MirrorResponseMessage& reply);

// The text as the inside of a JSON string. Bytes that are not valid UTF-8 become U+FFFD, so
// the output is always valid JSON.
std::string JsonEscape(const std::string& text);

// The text with control bytes (below 0x20, and 0x7F) shown as \xNN and backslashes doubled;
// other bytes, UTF-8 included, unchanged.
std::string Printable(const std::string& text);

}  // namespace qxclient
