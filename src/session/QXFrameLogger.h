// One log line for every protocol message a session receives or sends, so a conversation
// with a client can be followed in the log:
//   "\nRecv <10.0.0.5>(851)" followed by the message's note text, its control bytes written
//   as \xNN and its backslashes doubled, so a client cannot forge or split a log line.
// Stateless; any thread.
#pragma once

#include <memory>
#include <string>

namespace JM_Message {
class JMMessageHeader;
}

class FrameLogger {
public:
    // A decoded message, before it is routed. An empty pointer writes nothing.
    static void LogReceivedFrame(const std::string& ip,
                                 const std::shared_ptr<JM_Message::JMMessageHeader>& message);
    // A message after it was handed to the connection. An empty pointer writes nothing.
    static void LogSendedFrame(const std::string& ip,
                               const std::shared_ptr<JM_Message::JMMessageHeader>& message);
};
