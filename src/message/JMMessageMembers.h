// The member list of every message class, once, and the registry of the classes: which
// class a type code decodes as, each class's name. A member list (a class's Visit) names the
// members in wire order, base members first; a visitor is shown each one with its protocol
// name. The frame codec walks the lists to measure, write and read frames (JMWireCodec.h),
// qxmp-client to set members from the command line and to print messages, the message tests
// to compare them. Header only, not installed.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "message/JMMessage.h"
#include "message/JMMessageType.h"

namespace JM_Message {
namespace codec {

// The member lists, base members first. A visitor has three members, each called with the
// member and its protocol name (a visitor that only reads may take const references):
//   void I32(std::int32_t&, const char* name);
//   void Text(std::string&, const char* name);
//   void Items(std::vector<JMNetworkItem>&, const char* name);
// One that encodes or prints only reads through the references; decoding and setting write.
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
    Count,  // not a class: the number of them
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
        case MessageClass::Count:
            break;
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
        case MessageClass::Count:
            break;
    }
    return f(ClassTag<JMMessageHeader>{});
}

// Calls f(c, ClassTag<C>{}) for every class of the registry.
template <class F>
void ForEachClass(F&& f) {
    for (int i = 0; i < static_cast<int>(MessageClass::Count); ++i) {
        const auto c = static_cast<MessageClass>(i);
        WithClass(c, [&](auto tag) { f(c, tag); });
    }
}

// The registry's class of an object: the most derived class of the registry that it is
// (JMMessageHeader at least).
inline MessageClass ClassOf(const JMMessageHeader& m) {
    MessageClass best = MessageClass::Header;
    ForEachClass([&](MessageClass c, auto tag) {
        using C = typename decltype(tag)::type;
        if (dynamic_cast<const C*>(&m) == nullptr) return;
        // The classes that `m` is form one chain of single inheritance: keep the lowest.
        WithClass(best, [&](auto bestTag) {
            using Best = typename decltype(bestTag)::type;
            if (std::is_base_of<Best, C>::value) best = c;
        });
    });
    return best;
}

// Walks the members of `m` as its registry class (ClassOf), base members first. A const
// message is for a visitor that only reads.
template <class V>
void VisitMembers(V& v, JMMessageHeader& m) {
    WithClass(ClassOf(m), [&](auto tag) {
        using C = typename decltype(tag)::type;
        Visit(v, static_cast<C&>(m));
    });
}
template <class V>
void VisitMembers(V& v, const JMMessageHeader& m) {
    VisitMembers(v, const_cast<JMMessageHeader&>(m));
}

}  // namespace codec
}  // namespace JM_Message
