// The protocol messages. Every class copies member by member, has a virtual destructor and
// travels as std::shared_ptr<JMMessageHeader>; the frame codec (JMProtocolSdk) creates the
// class that a frame's type code names. Wire encoding: docs/protocol.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// On Linux the message library is built into QXMediaPlayService's shared library, which
// exports these classes' members (the copies among them) wherever they are emitted; code
// built with hidden visibility would otherwise hide them there.
#ifndef _WIN32
#pragma GCC visibility push(default)
#endif

namespace JM_Message {

// A delimited frame before its body is decoded: the type code and the body bytes.
struct JMMessageFrame {
    std::int32_t type = 0;
    std::vector<std::uint8_t> body;
};

// One network of the display, as the network-information reply lists it.
struct JMNetworkItem {
    std::int32_t type = 0;  // 0 wired, 1 wireless, -1 display board
    std::string ip;
    std::string name;
};

class JMMessageHeader {
public:
    JMMessageHeader() = default;
    // The header members that the frame's body starts with (later members are skipped). A
    // body that does not hold them, or names another type, leaves the defaults with the
    // frame's type code, and logs why. An empty pointer gives a default header.
    explicit JMMessageHeader(std::shared_ptr<JMMessageFrame> frame);
    virtual ~JMMessageHeader() = default;
    JMMessageHeader(const JMMessageHeader&) = default;
    JMMessageHeader& operator=(const JMMessageHeader&) = default;

    std::int32_t echoId = 0;  // a reply copies it from its request
    std::int32_t type = 0;    // message type code
    std::string note;         // free text; the frame log prints it
    std::string echoText;     // a reply copies it from its request
};

class JMResponseMessage : public JMMessageHeader {
public:
    std::int32_t result = 0;
    std::string resultText;
};

class MirrorResponseMessage : public JMResponseMessage {
public:
    std::int32_t reserved1 = 0;
    std::int32_t reserved2 = 0;
    std::vector<JMNetworkItem> networks;
};

class AirplayResponseMessage : public JMResponseMessage {
public:
    std::int32_t port = 0;
    std::vector<JMNetworkItem> networks;
    std::string deviceName;
    std::string deviceId;
    std::string model;
    std::string features;
};

class AirplayStatusMessage : public JMMessageHeader {
public:
    std::int32_t status = 0;
    std::string detail;
};

class JMSessionMessage : public JMMessageHeader {
public:
    JMSessionMessage() = default;
    // As JMMessageHeader's: the header, then the two members here when the body holds them
    // (otherwise they keep their defaults, with a log line).
    explicit JMSessionMessage(std::shared_ptr<JMMessageFrame> frame);

    std::string sessionText;
    std::int32_t sessionValue = 0;
};

class HandsharkReqMessage : public JMMessageHeader {
public:
    std::string serverName;
    std::string serverVersion;
};

class HandsharkRspMessage : public JMMessageHeader {
public:
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::int32_t build = 0;
    std::string clientName;
};

class ScreenReslutionMessage : public JMMessageHeader {
public:
    std::int32_t width = 0;
    std::int32_t height = 0;
};

class ScreenOrientationMessage : public ScreenReslutionMessage {
public:
    std::int32_t orientation = 0;
};

class SendResponseMessage : public JMMessageHeader {
public:
    std::int32_t sendResult = 0;
};

}  // namespace JM_Message

#ifndef _WIN32
#pragma GCC visibility pop
#endif
