// The frame codec: bytes to messages and messages to bytes (format: docs/protocol.md).
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "utils/DataBuffer.h"

class JMProtocolSdk {
public:
    // Every frame starts with these four bytes ("JMSG").
    static constexpr std::uint8_t kFrameMarker[4] = {0x4A, 0x4D, 0x53, 0x47};
    // Marker, int32 type code, uint32 body length.
    static constexpr std::size_t kFrameHeaderSize = 12;
    // The largest whole frame (header and body) either side sends or accepts: 1 MiB.
    static constexpr std::size_t kMaxFrameSize = std::size_t{1} << 20;
    static constexpr std::size_t kMaxBodySize = kMaxFrameSize - kFrameHeaderSize;

    // Decodes every complete frame at the front of `buffer` and consumes it; an incomplete
    // tail is left unread for the next call. A frame that cannot be delimited (bad marker,
    // length over the limit) marks the buffer broken and ends decoding, with a log line; a
    // delimited frame whose body does not decode is dropped with a log line. A buffer that
    // is already broken yields nothing.
    static std::list<std::shared_ptr<JM_Message::JMMessageHeader>> BufferToFrame(
        const std::shared_ptr<DataBuffer>& buffer);

    // The message encoded as one frame. The body is always that of the class its type code
    // names: members an object of another class lacks go out as defaults, members it has
    // beyond that class are left out (both with a log line). An empty pointer, or a message
    // too large for one frame, gives an empty buffer and a log line.
    static std::shared_ptr<DataBuffer> FrameToBuffer(
        const std::shared_ptr<JM_Message::JMMessageHeader>& message);

    // The message a raw frame holds, of the class its type code names; empty (with a log
    // line) when the body does not decode.
    static std::shared_ptr<JM_Message::JMMessageHeader> DecodeFrame(
        const JM_Message::JMMessageFrame& frame);

    // A new message of the class that `type` names, with its type code set and every other
    // member at its default.
    static std::shared_ptr<JM_Message::JMMessageHeader> CreateMessage(std::int32_t type);

    // The name of the class that `type` decodes as ("JMMessageHeader" for unknown codes).
    static const char* ClassNameOfType(std::int32_t type);
};
