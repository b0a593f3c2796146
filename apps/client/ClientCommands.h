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
    kExitTimeout = 4,    // an expected reply did not come in time
    kExitProtocol = 5,   // the host sent bytes that are not frames, or closed the connection
};

// Sets one member, named as in docs/protocol.md ("note", "echoId", "width", ...), from text.
// False with `error` set when the class has no such member or the value is not a number.
bool SetField(JM_Message::JMMessageHeader& message, const std::string& name,
              const std::string& value, std::string& error);

// One line: class, type code and every member with its value.
std::string Describe(const JM_Message::JMMessageHeader& message);

// The network-information reply as a table, or as one JSON object.
std::string FormatNetworkTable(const JM_Message::MirrorResponseMessage& reply);
std::string FormatNetworkJson(const JM_Message::MirrorResponseMessage& reply);

std::string JsonEscape(const std::string& text);

}  // namespace qxclient
