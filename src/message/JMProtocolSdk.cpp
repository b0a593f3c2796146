// Framing: a 12-byte header (marker, type code, body length), then the body, the members of
// the class the type code names. Layout and outcomes of bad input: docs/protocol.md.
#include "message/JMProtocolSdk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "message/JMWireCodec.h"
#include "session/QXLog.h"

using namespace JM_Message;

namespace {

std::string HexBytes(const std::uint8_t* p, std::size_t n) {
    std::string out;
    char byte[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", p[i]);
        out += byte;
    }
    return out;
}

// The message of the class `type` names, read from a delimited body; empty, with a log line
// naming `function`, when the body does not decode.
std::shared_ptr<JMMessageHeader> DecodeBody(std::int32_t type, const std::uint8_t* body,
                                            std::size_t size, const char* function) {
    const codec::MessageClass cls = codec::ClassOfType(type);
    std::string error;
    auto message = codec::WithClass(cls, [&](auto tag) -> std::shared_ptr<JMMessageHeader> {
        using C = typename decltype(tag)::type;
        auto decoded = std::make_shared<C>();
        const bool exact = cls != codec::MessageClass::Header;
        if (!codec::ReadBody(*decoded, type, body, size, exact, error)) return nullptr;
        return decoded;
    });
    if (!message) {
        QX_LOG(function, qxlog::kFailure)
            << "dropped a frame of type " << type << " (" << codec::ClassName(cls) << ") with a "
            << size << "-byte body: " << error;
    }
    return message;
}

// An object of class C carrying what `m` has of C: the header, and the response or
// resolution members when both classes share them. Everything else stays at its default.
template <class C>
C Coerce(const JMMessageHeader& m) {
    C out;
    static_cast<JMMessageHeader&>(out) = m;
    if constexpr (std::is_base_of_v<JMResponseMessage, C>) {
        if (const auto* r = dynamic_cast<const JMResponseMessage*>(&m)) {
            static_cast<JMResponseMessage&>(out) = *r;
        }
    }
    if constexpr (std::is_base_of_v<ScreenReslutionMessage, C>) {
        if (const auto* r = dynamic_cast<const ScreenReslutionMessage*>(&m)) {
            static_cast<ScreenReslutionMessage&>(out) = *r;
        }
    }
    return out;
}

template <class C>
std::shared_ptr<DataBuffer> EncodeAs(const C& message) {
    // The visitors take members by reference; the sizer and the writer only read them.
    C& members = const_cast<C&>(message);
    codec::WireSizer sizer;
    codec::Visit(sizer, members);
    const std::size_t bodySize = sizer.Size();
    auto buffer = std::make_shared<DataBuffer>();
    if (bodySize > JMProtocolSdk::kMaxBodySize) {
        QX_LOG("JMProtocolSdk::FrameToBuffer", qxlog::kAnomaly)
            << "message of type " << message.type << " needs a " << bodySize
            << "-byte body, over the limit of " << JMProtocolSdk::kMaxBodySize
            << "; nothing is sent";
        return buffer;
    }
    const std::size_t frameSize = JMProtocolSdk::kFrameHeaderSize + bodySize;
    std::uint8_t* out = buffer->Reserve(frameSize);
    std::memcpy(out, JMProtocolSdk::kFrameMarker, sizeof JMProtocolSdk::kFrameMarker);
    codec::StoreBE32(out + 4, static_cast<std::uint32_t>(message.type));
    codec::StoreBE32(out + 8, static_cast<std::uint32_t>(bodySize));
    codec::WireWriter writer(out + JMProtocolSdk::kFrameHeaderSize);
    codec::Visit(writer, members);
    buffer->Commit(frameSize);
    return buffer;
}

}  // namespace

std::list<std::shared_ptr<JMMessageHeader>> JMProtocolSdk::BufferToFrame(
    const std::shared_ptr<DataBuffer>& buffer) {
    std::list<std::shared_ptr<JMMessageHeader>> messages;
    // A broken stream was reported when it broke; nothing after that point can be trusted.
    if (!buffer || buffer->Broken()) return messages;
    while (!buffer->Empty()) {
        const std::uint8_t* frame = buffer->Data();
        const std::size_t available = buffer->Size();
        // The marker is checked as soon as its first byte is here, so a stream that is not
        // ours ends at once instead of waiting for a header.
        const std::size_t markerBytes = std::min(available, sizeof kFrameMarker);
        if (std::memcmp(frame, kFrameMarker, markerBytes) != 0) {
            QX_LOG("JMProtocolSdk::BufferToFrame", qxlog::kAnomaly)
                << "bad frame marker " << HexBytes(frame, markerBytes) << " where "
                << HexBytes(kFrameMarker, sizeof kFrameMarker)
                << " (\"JMSG\") must start a frame; the stream cannot be delimited";
            buffer->MarkBroken();
            break;
        }
        if (available < kFrameHeaderSize) break;
        const auto type = static_cast<std::int32_t>(codec::LoadBE32(frame + 4));
        const std::uint32_t bodySize = codec::LoadBE32(frame + 8);
        if (bodySize > kMaxBodySize) {
            QX_LOG("JMProtocolSdk::BufferToFrame", qxlog::kAnomaly)
                << "frame of type " << type << " announces a " << bodySize
                << "-byte body, over the limit of " << kMaxBodySize
                << "; the stream cannot be delimited";
            buffer->MarkBroken();
            break;
        }
        if (available - kFrameHeaderSize < bodySize) break;
        auto message =
            DecodeBody(type, frame + kFrameHeaderSize, bodySize, "JMProtocolSdk::BufferToFrame");
        buffer->Consume(kFrameHeaderSize + bodySize);
        if (message) messages.push_back(std::move(message));
    }
    return messages;
}

std::shared_ptr<DataBuffer> JMProtocolSdk::FrameToBuffer(
    const std::shared_ptr<JMMessageHeader>& message) {
    if (!message) {
        QX_LOG("JMProtocolSdk::FrameToBuffer", qxlog::kAnomaly)
            << "no message to encode; nothing is sent";
        return std::make_shared<DataBuffer>();
    }
    const codec::MessageClass cls = codec::ClassOfType(message->type);
    return codec::WithClass(cls, [&](auto tag) {
        using C = typename decltype(tag)::type;
        const JMMessageHeader& m = *message;
        if (typeid(m) == typeid(C)) return EncodeAs(static_cast<const C&>(m));
        if (const auto* derived = dynamic_cast<const C*>(&m)) {
            QX_LOG("JMProtocolSdk::FrameToBuffer", qxlog::kFailure)
                << "type " << m.type << " is sent as a " << codec::ClassName(cls)
                << "; the members of the object's own class after those are left out";
            return EncodeAs(*derived);
        }
        QX_LOG("JMProtocolSdk::FrameToBuffer", qxlog::kFailure)
            << "type " << m.type << " is sent as a " << codec::ClassName(cls)
            << ", which the object is not; the members it lacks go out as defaults";
        return EncodeAs(Coerce<C>(m));
    });
}

std::shared_ptr<JMMessageHeader> JMProtocolSdk::DecodeFrame(const JMMessageFrame& frame) {
    return DecodeBody(frame.type, frame.body.data(), frame.body.size(),
                      "JMProtocolSdk::DecodeFrame");
}

std::shared_ptr<JMMessageHeader> JMProtocolSdk::CreateMessage(std::int32_t type) {
    return codec::WithClass(codec::ClassOfType(type),
                            [type](auto tag) -> std::shared_ptr<JMMessageHeader> {
                                using C = typename decltype(tag)::type;
                                auto message = std::make_shared<C>();
                                message->type = type;
                                return message;
                            });
}

const char* JMProtocolSdk::ClassNameOfType(std::int32_t type) {
    return codec::ClassName(codec::ClassOfType(type));
}
