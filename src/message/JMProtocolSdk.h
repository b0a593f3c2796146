// The frame codec: bytes to messages and messages to bytes (format: docs/protocol.md).
// Stateless and thread-safe.
#pragma once

#include <list>
#include <memory>

#include "message/JMMessage.h"
#include "utils/DataBuffer.h"

class JMProtocolSdk {
public:
    // Decodes every complete frame at the front of `buffer` and consumes it; an incomplete
    // tail is left unread for the next call. A frame that cannot be delimited (bad marker,
    // length over the limit) marks the buffer broken and ends decoding, with a log line; a
    // delimited frame whose body does not decode is dropped with a log line.
    static std::list<std::shared_ptr<JM_Message::JMMessageHeader>> BufferToFrame(
        const std::shared_ptr<DataBuffer>& buffer);

    // The message encoded as one frame.
    static std::shared_ptr<DataBuffer> FrameToBuffer(
        const std::shared_ptr<JM_Message::JMMessageHeader>& message);
};
