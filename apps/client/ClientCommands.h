// The pieces of qxmp-client that tests reach directly: building a message from command-line
// fields, and printing messages and network-information replies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/ClientText.h"
#include "client/Discovery.h"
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
// The same as one JSON object: "class", "type", "echoId", "note", "echoText", then the
// class's members by their protocol names (networks as [{"type","ip","name"}]).
std::string DescribeJson(const JM_Message::JMMessageHeader& message);

// The network-information reply as a table, or as one JSON object. Texts come from the
// host (SSIDs, the board's network name), so the table shows control bytes escaped (\xNN)
// rather than handing them to the terminal.
std::string FormatNetworkTable(const JM_Message::MirrorResponseMessage& reply);
std::string FormatNetworkJson(const JM_Message::MirrorResponseMessage& reply);

// Whether the reply lists the display board's own network (a record of type -1).
bool HasBoardRecord(const JM_Message::MirrorResponseMessage& reply);

// The hosts as a table (NAME, ADDRESS, PORT, TXT; control bytes escaped) or as one JSON
// object {"hosts":[...]} on one line.
std::string FormatHostTable(const std::vector<FoundHost>& hosts);
std::string FormatHostJson(const std::vector<FoundHost>& hosts);

}  // namespace qxclient
