// The exact bytes of every message class, and the worked examples of docs/protocol.md.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "MessageTestSupport.h"
#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"

using namespace JM_Message;
using msgtest::Bytes;

namespace {

struct GoldenCase {
    const char* name;
    std::function<std::shared_ptr<JMMessageHeader>()> make;
    Bytes bytes;
};

// Fills the header members the same way in every case below.
template <class C>
std::shared_ptr<C> With(std::int32_t type) {
    auto m = std::make_shared<C>();
    m->echoId = 5;
    m->type = type;
    m->note = "n";
    m->echoText = "";
    return m;
}

// The byte tables keep one commented field a line.
// clang-format off
// The header as With() fills it, after the frame header's type code and body length.
#define HEADER_BODY(t0, t1, t2, t3)                                                      \
    0x00, 0x00, 0x00, 0x05,  /* echoId 5 */                                              \
    t0, t1, t2, t3,          /* type, same as the frame's */                             \
    0x00, 0x00, 0x00, 0x01,  /* note: length 1 */                                        \
    'n',                     /* note: "n" */                                             \
    0x00, 0x00, 0x00, 0x00   /* echoText: length 0 */

const GoldenCase kGolden[] = {
    {"JMMessageHeader",
     [] { return With<JMMessageHeader>(-2); },
     {
         'J', 'M', 'S', 'G',      // marker
         0xff, 0xff, 0xff, 0xfe,  // type code -2 (not in the registry)
         0x00, 0x00, 0x00, 0x11,  // body length 17
         HEADER_BODY(0xff, 0xff, 0xff, 0xfe),
     }},
    {"JMResponseMessage",
     [] {
         auto m = With<JMResponseMessage>(kTypeStream4Response);
         m->result = -1;
         m->resultText = "no";
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x03, 0x24,  // type code 804
         0x00, 0x00, 0x00, 0x1b,  // body length 27
         HEADER_BODY(0x00, 0x00, 0x03, 0x24),
         0xff, 0xff, 0xff, 0xff,  // result -1
         0x00, 0x00, 0x00, 0x02,  // resultText: length 2
         'n', 'o',                // resultText: "no"
     }},
    {"MirrorResponseMessage",
     [] {
         auto m = With<MirrorResponseMessage>(kTypeNetworkInfoResponse);
         m->result = 1;
         m->resultText = "";
         m->reserved1 = 2;
         m->reserved2 = 3;
         m->networks = {{-1, "1.2.3.4", "B"}, {1, "", "W"}};
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x03, 0x54,  // type code 852
         0x00, 0x00, 0x00, 0x46,  // body length 70
         HEADER_BODY(0x00, 0x00, 0x03, 0x54),
         0x00, 0x00, 0x00, 0x01,  // result 1
         0x00, 0x00, 0x00, 0x00,  // resultText: length 0
         0x00, 0x00, 0x00, 0x02,  // reserved1 2
         0x00, 0x00, 0x00, 0x03,  // reserved2 3
         0x00, 0x00, 0x00, 0x02,  // networks: count 2
         0xff, 0xff, 0xff, 0xff,  // item 0 type -1 (display board)
         0x00, 0x00, 0x00, 0x07,  // item 0 ip: length 7
         '1', '.', '2', '.', '3', '.', '4',  // item 0 ip: "1.2.3.4"
         0x00, 0x00, 0x00, 0x01,  // item 0 name: length 1
         'B',                     // item 0 name: "B"
         0x00, 0x00, 0x00, 0x01,  // item 1 type 1 (wireless)
         0x00, 0x00, 0x00, 0x00,  // item 1 ip: length 0
         0x00, 0x00, 0x00, 0x01,  // item 1 name: length 1
         'W',                     // item 1 name: "W"
     }},
    {"AirplayResponseMessage",
     [] {
         auto m = With<AirplayResponseMessage>(kTypeAirplayResponse);
         m->result = 0;
         m->resultText = "";
         m->port = 7000;
         m->networks = {{0, "ip", "n"}};
         m->deviceName = "d";
         m->deviceId = "i";
         m->model = "m";
         m->features = "f";
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x03, 0x40,  // type code 832
         0x00, 0x00, 0x00, 0x44,  // body length 68
         HEADER_BODY(0x00, 0x00, 0x03, 0x40),
         0x00, 0x00, 0x00, 0x00,  // result 0
         0x00, 0x00, 0x00, 0x00,  // resultText: length 0
         0x00, 0x00, 0x1b, 0x58,  // port 7000
         0x00, 0x00, 0x00, 0x01,  // networks: count 1
         0x00, 0x00, 0x00, 0x00,  // item 0 type 0 (wired)
         0x00, 0x00, 0x00, 0x02,  // item 0 ip: length 2
         'i', 'p',                // item 0 ip: "ip"
         0x00, 0x00, 0x00, 0x01,  // item 0 name: length 1
         'n',                     // item 0 name: "n"
         0x00, 0x00, 0x00, 0x01,  // deviceName: length 1
         'd',                     // deviceName: "d"
         0x00, 0x00, 0x00, 0x01,  // deviceId: length 1
         'i',                     // deviceId: "i"
         0x00, 0x00, 0x00, 0x01,  // model: length 1
         'm',                     // model: "m"
         0x00, 0x00, 0x00, 0x01,  // features: length 1
         'f',                     // features: "f"
     }},
    {"AirplayStatusMessage",
     [] {
         auto m = With<AirplayStatusMessage>(kTypeAirplayStatus);
         m->status = 258;
         m->detail = "up";
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x03, 0x41,  // type code 833
         0x00, 0x00, 0x00, 0x1b,  // body length 27
         HEADER_BODY(0x00, 0x00, 0x03, 0x41),
         0x00, 0x00, 0x01, 0x02,  // status 258
         0x00, 0x00, 0x00, 0x02,  // detail: length 2
         'u', 'p',                // detail: "up"
     }},
    {"JMSessionMessage",
     [] {
         auto m = With<JMSessionMessage>(kTypeCloseAllFunctions);
         m->sessionText = "x";
         m->sessionValue = 16;
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x03, 0x55,  // type code 853
         0x00, 0x00, 0x00, 0x1a,  // body length 26
         HEADER_BODY(0x00, 0x00, 0x03, 0x55),
         0x00, 0x00, 0x00, 0x01,  // sessionText: length 1 (the text comes first)
         'x',                     // sessionText: "x"
         0x00, 0x00, 0x00, 0x10,  // sessionValue 16
     }},
    {"HandsharkReqMessage",
     [] {
         auto m = With<HandsharkReqMessage>(kTypeHandsharkReq);
         m->serverName = "S";
         m->serverVersion = "1";
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x00, 0x01,  // type code 1
         0x00, 0x00, 0x00, 0x1b,  // body length 27
         HEADER_BODY(0x00, 0x00, 0x00, 0x01),
         0x00, 0x00, 0x00, 0x01,  // serverName: length 1
         'S',                     // serverName: "S"
         0x00, 0x00, 0x00, 0x01,  // serverVersion: length 1
         '1',                     // serverVersion: "1"
     }},
    {"HandsharkRspMessage",
     [] {
         auto m = With<HandsharkRspMessage>(kTypeHandsharkRsp);
         m->major = 1;
         m->minor = 2;
         m->patch = 3;
         m->build = 0x01020304;
         m->clientName = "c";
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x00, 0x03,  // type code 3
         0x00, 0x00, 0x00, 0x26,  // body length 38
         HEADER_BODY(0x00, 0x00, 0x00, 0x03),
         0x00, 0x00, 0x00, 0x01,  // major 1
         0x00, 0x00, 0x00, 0x02,  // minor 2
         0x00, 0x00, 0x00, 0x03,  // patch 3
         0x01, 0x02, 0x03, 0x04,  // build 0x01020304 (byte order shows here)
         0x00, 0x00, 0x00, 0x01,  // clientName: length 1
         'c',                     // clientName: "c"
     }},
    {"ScreenReslutionMessage",
     [] {
         auto m = With<ScreenReslutionMessage>(kTypeStream4Resolution);
         m->width = 1920;
         m->height = 1080;
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x03, 0x21,  // type code 801
         0x00, 0x00, 0x00, 0x19,  // body length 25
         HEADER_BODY(0x00, 0x00, 0x03, 0x21),
         0x00, 0x00, 0x07, 0x80,  // width 1920
         0x00, 0x00, 0x04, 0x38,  // height 1080
     }},
    {"ScreenOrientationMessage",
     [] {
         auto m = With<ScreenOrientationMessage>(kTypeStream5Orientation);
         m->width = 1;
         m->height = 2;
         m->orientation = 90;
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x03, 0x2c,  // type code 812
         0x00, 0x00, 0x00, 0x1d,  // body length 29
         HEADER_BODY(0x00, 0x00, 0x03, 0x2c),
         0x00, 0x00, 0x00, 0x01,  // width 1 (base class first)
         0x00, 0x00, 0x00, 0x02,  // height 2
         0x00, 0x00, 0x00, 0x5a,  // orientation 90
     }},
    {"SendResponseMessage",
     [] {
         auto m = With<SendResponseMessage>(kTypeSendResponse);
         m->sendResult = -100;
         return m;
     },
     {
         'J', 'M', 'S', 'G',      // marker
         0x00, 0x00, 0x00, 0x14,  // type code 20
         0x00, 0x00, 0x00, 0x15,  // body length 21
         HEADER_BODY(0x00, 0x00, 0x00, 0x14),
         0xff, 0xff, 0xff, 0x9c,  // sendResult -100
     }},
};
// clang-format on

TEST(MessageGoldenBytes, EveryClassEncodesAndDecodesToItsBytes) {
    for (const auto& c : kGolden) {
        SCOPED_TRACE(c.name);
        auto message = c.make();
        EXPECT_EQ(msgtest::Encode(message), c.bytes);

        auto buffer = msgtest::MakeBuffer(c.bytes);
        auto decoded = JMProtocolSdk::BufferToFrame(buffer);
        ASSERT_EQ(decoded.size(), 1u);
        msgtest::ExpectSameMessage(*message, *decoded.front());
        EXPECT_TRUE(buffer->Empty());
        EXPECT_FALSE(buffer->Broken());
    }
}

// The worked examples: each "<!-- golden: NAME -->" is followed by a block of rows whose
// bytes stand before a "|".
std::map<std::string, Bytes> ReadDocumentExamples() {
    const std::string here = __FILE__;
    // The build passes sources by absolute path; the fallback serves a build from the root.
    const std::string path = here.substr(0, here.rfind("tests/message/")) + "docs/protocol.md";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::map<std::string, Bytes> examples;
    std::string line, name;
    bool inBlock = false;
    const std::string tag = "<!-- golden: ";
    while (std::getline(in, line)) {
        if (line.rfind(tag, 0) == 0) {
            name = line.substr(tag.size(), line.find(" -->") - tag.size());
            examples[name];
        } else if (!name.empty() && line.rfind("```", 0) == 0) {
            if (inBlock) name.clear();
            inBlock = !inBlock;
        } else if (inBlock) {
            std::istringstream row(line.substr(0, line.find('|')));
            std::string hex;
            while (row >> hex)
                examples[name].push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        }
    }
    return examples;
}

TEST(MessageGoldenBytes, DocumentExamplesAreWhatTheCodecProduces) {
    auto request = std::make_shared<JMSessionMessage>();
    request->type = kTypeNetworkInfoRequest;
    request->echoId = 7;
    request->echoText = "abc";

    auto reply = std::make_shared<MirrorResponseMessage>();
    reply->type = kTypeNetworkInfoResponse;
    reply->echoId = 7;
    reply->echoText = "abc";
    reply->result = 1;
    reply->resultText = "get network info success";
    reply->networks = {{0, "192.168.1.20", "Ethernet"}};

    auto empty = std::make_shared<MirrorResponseMessage>();
    empty->type = kTypeNetworkInfoResponse;
    empty->echoId = 7;
    empty->echoText = "abc";
    empty->result = -100;
    empty->resultText = "network info empty";

    auto hello = std::make_shared<HandsharkReqMessage>();
    hello->type = kTypeHandsharkReq;
    hello->serverName = "QXMediaPlayService";
    hello->serverVersion = "1.0";

    auto answer = std::make_shared<HandsharkRspMessage>();
    answer->type = kTypeHandsharkRsp;
    answer->major = 2;
    answer->minor = 1;
    answer->patch = 0;
    answer->build = 7;
    answer->clientName = "pyclient";

    const std::map<std::string, std::shared_ptr<JMMessageHeader>> expected = {
        {"netinfo-request", request},
        {"netinfo-reply", reply},
        {"netinfo-reply-empty", empty},
        {"handshake-request", hello},
        {"handshake-reply", answer}};

    const auto examples = ReadDocumentExamples();
    ASSERT_EQ(examples.size(), expected.size());
    for (const auto& [name, message] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(examples.count(name), 1u);
        const Bytes& bytes = examples.at(name);
        EXPECT_EQ(msgtest::Encode(message), bytes);
        auto decoded = JMProtocolSdk::BufferToFrame(msgtest::MakeBuffer(bytes));
        ASSERT_EQ(decoded.size(), 1u);
        msgtest::ExpectSameMessage(*message, *decoded.front());
    }
}

}  // namespace
