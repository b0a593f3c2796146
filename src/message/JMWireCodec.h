// Inner part of the frame codec, shared by JMMessage.cpp and JMProtocolSdk.cpp; not for use
// outside src/message. The member lists of the classes live here once (the Visit
// functions), and three visitors walk them: one measures, one writes, one reads.
// Layout: docs/protocol.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "message/JMMessage.h"
#include "message/JMMessageType.h"

namespace JM_Message {
namespace codec {

// Smallest encoding of a network item: an int32 and two empty texts.
constexpr std::size_t kMinItemSize = 4 + 4 + 4;

inline std::uint32_t LoadBE32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Adds up the encoded size of the members it is shown.
class WireSizer {
public:
    void I32(const std::int32_t&, const char*) { size_ += 4; }
    void Text(const std::string& s, const char*) { size_ += 4 + s.size(); }
    void Items(const std::vector<JMNetworkItem>& items, const char*) {
        size_ += 4;
        for (const auto& item : items) size_ += 4 + 4 + item.ip.size() + 4 + item.name.size();
    }
    std::size_t Size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Writes members into room that a WireSizer measured beforehand.
class WireWriter {
public:
    explicit WireWriter(std::uint8_t* out) : out_(out) {}
    void I32(const std::int32_t& v, const char*) {
        StoreBE32(out_, static_cast<std::uint32_t>(v));
        out_ += 4;
    }
    void Text(const std::string& s, const char*) {
        StoreBE32(out_, static_cast<std::uint32_t>(s.size()));
        out_ += 4;
        if (!s.empty()) std::memcpy(out_, s.data(), s.size());
        out_ += s.size();
    }
    void Items(const std::vector<JMNetworkItem>& items, const char* field) {
        StoreBE32(out_, static_cast<std::uint32_t>(items.size()));
        out_ += 4;
        for (const auto& item : items) {
            I32(item.type, field);
            Text(item.ip, field);
            Text(item.name, field);
        }
    }
    std::uint8_t* Position() const { return out_; }

private:
    std::uint8_t* out_;
};

// Reads members from a body of known size. Every length is checked against the bytes left
// before anything is allocated for it; the first failure is kept and later reads do nothing.
class WireReader {
public:
    WireReader(const std::uint8_t* data, std::size_t size) : pos_(data), left_(size) {}

    void I32(std::int32_t& v, const char* field) {
        if (failed_) return;
        if (left_ < 4) return Fail(field, "the body ends inside it");
        v = static_cast<std::int32_t>(LoadBE32(pos_));
        Skip(4);
    }
    void Text(std::string& s, const char* field) {
        std::uint32_t length = 0;
        if (!Length(length, field, "the body ends inside its length")) return;
        if (length > left_) {
            return Fail(field, "its length " + std::to_string(length) + " exceeds the " +
                                   std::to_string(left_) + " bytes left");
        }
        s.assign(reinterpret_cast<const char*>(pos_), length);
        Skip(length);
    }
    void Items(std::vector<JMNetworkItem>& items, const char* field) {
        std::uint32_t count = 0;
        if (!Length(count, field, "the body ends inside its count")) return;
        if (count > left_ / kMinItemSize) {
            return Fail(field, "its count " + std::to_string(count) + " needs more than the " +
                                   std::to_string(left_) + " bytes left");
        }
        items.clear();
        items.reserve(count);
        for (std::uint32_t i = 0; i < count && !failed_; ++i) {
            JMNetworkItem item;
            I32(item.type, "network item type");
            Text(item.ip, "network item ip");
            Text(item.name, "network item name");
            if (!failed_) items.push_back(std::move(item));
        }
    }

    bool Ok() const { return !failed_; }
    std::size_t Left() const { return left_; }
    // Why reading failed, naming the member ("note: its length 9 exceeds the 3 bytes left").
    const std::string& Error() const { return error_; }

private:
    bool Length(std::uint32_t& v, const char* field, const char* shortReason) {
        if (failed_) return false;
        if (left_ < 4) {
            Fail(field, shortReason);
            return false;
        }
        v = LoadBE32(pos_);
        Skip(4);
        return true;
    }
    void Skip(std::size_t n) {
        pos_ += n;
        left_ -= n;
    }
    void Fail(const char* field, const std::string& reason) {
        failed_ = true;
        error_ = std::string(field) + ": " + reason;
    }

    const std::uint8_t* pos_;
    std::size_t left_;
    bool failed_ = false;
    std::string error_;
};

// The member lists, base members first. The visitors only read through the references
// when encoding; decoding writes them.
template <class V>
void Visit(V& v, JMMessageHeader& m) {
    v.I32(m.echoId, "echoId");
    v.I32(m.type, "type");
    v.Text(m.note, "note");
    v.Text(m.echoText, "echoText");
}
template <class V>
void Visit(V& v, JMResponseMessage& m) {
    Visit(v, static_cast<JMMessageHeader&>(m));
    v.I32(m.result, "result");
    v.Text(m.resultText, "resultText");
}
template <class V>
void Visit(V& v, MirrorResponseMessage& m) {
    Visit(v, static_cast<JMResponseMessage&>(m));
    v.I32(m.reserved1, "reserved1");
    v.I32(m.reserved2, "reserved2");
    v.Items(m.networks, "networks");
}
template <class V>
void Visit(V& v, AirplayResponseMessage& m) {
    Visit(v, static_cast<JMResponseMessage&>(m));
    v.I32(m.port, "port");
    v.Items(m.networks, "networks");
    v.Text(m.deviceName, "deviceName");
    v.Text(m.deviceId, "deviceId");
    v.Text(m.model, "model");
    v.Text(m.features, "features");
}
template <class V>
void Visit(V& v, AirplayStatusMessage& m) {
    Visit(v, static_cast<JMMessageHeader&>(m));
    v.I32(m.status, "status");
    v.Text(m.detail, "detail");
}
template <class V>
void Visit(V& v, JMSessionMessage& m) {
    Visit(v, static_cast<JMMessageHeader&>(m));
    v.Text(m.sessionText, "sessionText");
    v.I32(m.sessionValue, "sessionValue");
}
template <class V>
void Visit(V& v, HandsharkReqMessage& m) {
    Visit(v, static_cast<JMMessageHeader&>(m));
    v.Text(m.serverName, "serverName");
    v.Text(m.serverVersion, "serverVersion");
}
template <class V>
void Visit(V& v, HandsharkRspMessage& m) {
    Visit(v, static_cast<JMMessageHeader&>(m));
    v.I32(m.major, "major");
    v.I32(m.minor, "minor");
    v.I32(m.patch, "patch");
    v.I32(m.build, "build");
    v.Text(m.clientName, "clientName");
}
template <class V>
void Visit(V& v, ScreenReslutionMessage& m) {
    Visit(v, static_cast<JMMessageHeader&>(m));
    v.I32(m.width, "width");
    v.I32(m.height, "height");
}
template <class V>
void Visit(V& v, ScreenOrientationMessage& m) {
    Visit(v, static_cast<ScreenReslutionMessage&>(m));
    v.I32(m.orientation, "orientation");
}
template <class V>
void Visit(V& v, SendResponseMessage& m) {
    Visit(v, static_cast<JMMessageHeader&>(m));
    v.I32(m.sendResult, "sendResult");
}

// The registry: which class a type code decodes as.
enum class MessageClass {
    Header,  // every code the registry does not name
    Response,
    MirrorResponse,
    AirplayResponse,
    AirplayStatus,
    Session,
    HandsharkReq,
    HandsharkRsp,
    ScreenReslution,
    ScreenOrientation,
    SendResponse,
};

inline MessageClass ClassOfType(std::int32_t type) {
    switch (type) {
        case kTypeHandsharkReq:
            return MessageClass::HandsharkReq;
        case kTypeHandsharkRsp:
            return MessageClass::HandsharkRsp;
        case kTypeSendResponse:
            return MessageClass::SendResponse;
        case kTypeStream4Resolution:
        case kTypeStream5Resolution:
            return MessageClass::ScreenReslution;
        case kTypeStream4Orientation:
        case kTypeStream5Orientation:
            return MessageClass::ScreenOrientation;
        case kTypeStream4Request:
        case kTypeStream5Request:
        case kTypeStreamBothRequest:
        case kTypeAirplayRequest:
        case kTypeAirplayStop:
        case kTypeAppExit:
        case kTypeNetworkInfoRequest:
        case kTypeCloseAllFunctions:
            return MessageClass::Session;
        case kTypeStream4Response:
        case kTypeStream5Response:
        case kTypeStreamBothResponse:
            return MessageClass::Response;
        case kTypeAirplayResponse:
            return MessageClass::AirplayResponse;
        case kTypeAirplayStatus:
            return MessageClass::AirplayStatus;
        case kTypeNetworkInfoResponse:
            return MessageClass::MirrorResponse;
        default:
            return MessageClass::Header;
    }
}

inline const char* ClassName(MessageClass c) {
    switch (c) {
        case MessageClass::Header:
            return "JMMessageHeader";
        case MessageClass::Response:
            return "JMResponseMessage";
        case MessageClass::MirrorResponse:
            return "MirrorResponseMessage";
        case MessageClass::AirplayResponse:
            return "AirplayResponseMessage";
        case MessageClass::AirplayStatus:
            return "AirplayStatusMessage";
        case MessageClass::Session:
            return "JMSessionMessage";
        case MessageClass::HandsharkReq:
            return "HandsharkReqMessage";
        case MessageClass::HandsharkRsp:
            return "HandsharkRspMessage";
        case MessageClass::ScreenReslution:
            return "ScreenReslutionMessage";
        case MessageClass::ScreenOrientation:
            return "ScreenOrientationMessage";
        case MessageClass::SendResponse:
            return "SendResponseMessage";
    }
    return "JMMessageHeader";
}

template <class C>
struct ClassTag {
    using type = C;
};

// Calls f(ClassTag<C>{}) with the class C that `c` stands for.
template <class F>
decltype(auto) WithClass(MessageClass c, F&& f) {
    switch (c) {
        case MessageClass::Response:
            return f(ClassTag<JMResponseMessage>{});
        case MessageClass::MirrorResponse:
            return f(ClassTag<MirrorResponseMessage>{});
        case MessageClass::AirplayResponse:
            return f(ClassTag<AirplayResponseMessage>{});
        case MessageClass::AirplayStatus:
            return f(ClassTag<AirplayStatusMessage>{});
        case MessageClass::Session:
            return f(ClassTag<JMSessionMessage>{});
        case MessageClass::HandsharkReq:
            return f(ClassTag<HandsharkReqMessage>{});
        case MessageClass::HandsharkRsp:
            return f(ClassTag<HandsharkRspMessage>{});
        case MessageClass::ScreenReslution:
            return f(ClassTag<ScreenReslutionMessage>{});
        case MessageClass::ScreenOrientation:
            return f(ClassTag<ScreenOrientationMessage>{});
        case MessageClass::SendResponse:
            return f(ClassTag<SendResponseMessage>{});
        case MessageClass::Header:
            break;
    }
    return f(ClassTag<JMMessageHeader>{});
}

// Reads one message of class C from a body; the body's type must be the frame's. With
// `exact` the members must fill the body; without, bytes after them are skipped (a plain
// header of an unregistered code may be followed by members of a class this side does not
// know). On failure returns false and says why in `error`.
template <class C>
bool ReadBody(C& out, std::int32_t frameType, const std::uint8_t* body, std::size_t size,
              bool exact, std::string& error) {
    WireReader reader(body, size);
    Visit(reader, out);
    if (!reader.Ok()) {
        error = reader.Error();
        return false;
    }
    if (out.type != frameType) {
        error = "type: the body's type " + std::to_string(out.type) + " is not the frame's";
        return false;
    }
    if (exact && reader.Left() != 0) {
        error = std::to_string(reader.Left()) + " byte(s) follow the last member";
        return false;
    }
    return true;
}

}  // namespace codec
}  // namespace JM_Message
