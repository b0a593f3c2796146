// Helpers of the message tests: glog capture, byte handling, member-wise comparison of
// messages (over the codec's member lists; a member they forget fails the golden-byte and
// round-trip tests instead).
#pragma once

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/GlogCapture.h"
#include "message/JMMessage.h"
#include "message/JMMessageMembers.h"
#include "message/JMProtocolSdk.h"
#include "utils/DataBuffer.h"

namespace msgtest {

using Bytes = std::vector<std::uint8_t>;

// Collects the log lines written while it exists.
class LogCapture {
public:
    struct Line {
        google::LogSeverity severity;
        std::string text;
    };
    // Each call copies what has been captured so far into a new vector, so a result already taken
    // does not grow as more is logged.
    std::vector<Line> Lines() const {
        std::vector<Line> out;
        for (const test::LogLine& l : capture_.All()) out.push_back({l.severity, l.text});
        return out;
    }
    // Lines whose text contains `part`.
    std::vector<Line> Matching(const std::string& part) const {
        std::vector<Line> out;
        for (const auto& line : Lines()) {
            // An empty `part` is found in every text, so it selects all lines.
            if (line.text.find(part) != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    test::GlogCapture capture_;
};

// The bytes are copied, so the result stays valid after the buffer is gone.
inline Bytes ToBytes(const DataBuffer& buffer) {
    return Bytes(buffer.Data(), buffer.Data() + buffer.Size());
}

inline Bytes Encode(const std::shared_ptr<JM_Message::JMMessageHeader>& message) {
    auto buffer = JMProtocolSdk::FrameToBuffer(message);
    // A null buffer fails the test without stopping it: the fatal ASSERT macros cannot be used in
    // a function that returns a value. The caller then goes on with empty bytes.
    EXPECT_NE(buffer, nullptr);
    return buffer ? ToBytes(*buffer) : Bytes{};
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::shared_ptr<DataBuffer> MakeBuffer(const Bytes& bytes) {
    return std::make_shared<DataBuffer>(bytes.data(), bytes.size());
}

// A frame header followed by `body`, for hand-made (possibly malformed) frames.
inline Bytes Frame(std::int32_t type, const Bytes& body) {
    // The header is twelve bytes: these four, then the type and the body length, both big-endian.
    // The length counts the body alone, so type 900 with a five-byte body gives 00 00 03 84 00 00
    // 00 05 after the first four.
    Bytes out = {0x4A, 0x4D, 0x53, 0x47};
    // Shifting is done on the unsigned value, so a negative type has a defined byte pattern: -1
    // becomes FF FF FF FF.
    const auto t = static_cast<std::uint32_t>(type);
    const auto n = static_cast<std::uint32_t>(body.size());
    // The shift goes 24, 16, 8, 0 and ends at -8, so the counter has to be signed. Each cast keeps
    // only the lowest eight bits.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(t >> shift));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes BE32(std::uint32_t v) {
    // Highest byte first: 258 gives 00 00 01 02.
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline Bytes Text(const std::string& s) {
    // The prefix counts bytes, not characters, and no terminator follows. "ok" becomes 00 00 00 02
    // 6F 6B, and an empty text is just four zero bytes.
    Bytes out = BE32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// A header body: echoId, type, note, echoText.
inline Bytes HeaderBody(std::int32_t echoId, std::int32_t type, const std::string& note,
                        const std::string& echoText) {
    return Concat({BE32(static_cast<std::uint32_t>(echoId)), BE32(static_cast<std::uint32_t>(type)),
                   Text(note), Text(echoText)});
}

// The dynamic class of a message (typeid of an object, not of a pointer expression).
inline const std::type_info& ClassOf(const std::shared_ptr<JM_Message::JMMessageHeader>& m) {
    // `m` must not be null. Binding the object to a reference first leaves typeid a plain operand
    // without a call in it.
    const JM_Message::JMMessageHeader& object = *m;
    return typeid(object);
}

inline std::string Describe(const JM_Message::JMMessageHeader& m) {
    return std::string(typeid(m).name()) + " type " + std::to_string(m.type);
}

// The members of a message as the codec walks them, base members first: name and value.
struct MemberList {
    // A vector of pairs keeps the order of the walk, which ExpectSameMessage relies on when it
    // compares by index.
    std::vector<std::pair<std::string, std::string>> members;

    void I32(std::int32_t& v, const char* name) { members.emplace_back(name, std::to_string(v)); }
    void Text(std::string& v, const char* name) { members.emplace_back(name, v); }
    void Items(std::vector<JM_Message::JMNetworkItem>& items, const char* name) {
        // The count goes in before the items, so an empty list still leaves an entry. A list named
        // "n" with two items gives seven: "n count", then type, ip and name for "n[0]." and
        // "n[1].".
        members.emplace_back(std::string(name) + " count", std::to_string(items.size()));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string item = std::string(name) + "[" + std::to_string(i) + "].";
            // The joined name is a temporary that lives until the call ends; I32 and Text store a
            // copy of it.
            I32(items[i].type, (item + "type").c_str());
            Text(items[i].ip, (item + "ip").c_str());
            Text(items[i].name, (item + "name").c_str());
        }
    }
};

// The codec's member list of `m`, walked as its dynamic class (the walk only reads).
inline std::vector<std::pair<std::string, std::string>> MembersOf(
    const JM_Message::JMMessageHeader& m) {
    using namespace JM_Message::codec;
    MemberList list;
    // Visit is handed a mutable object, so const is cast away here. MemberList must therefore
    // never assign through the references it gets.
    auto& object = const_cast<JM_Message::JMMessageHeader&>(m);
    bool found = false;
    ForEachClass([&](MessageClass, auto tag) {
        using C = typename decltype(tag)::type;
        // Only the exact dynamic class matches, not a base of it, which makes the static_cast
        // below valid. `found` keeps a second match from listing the members twice.
        if (found || typeid(C) != typeid(m)) return;
        found = true;
        Visit(list, static_cast<C&>(object));
    });
    // For an unknown class the list stays empty, and two such messages would compare as equal, so
    // the failure has to be raised here.
    EXPECT_TRUE(found) << typeid(m).name() << " is not a class of the codec";
    return list.members;
}

// Fails the test unless `a` and `b` are of the same class with equal members.
inline void ExpectSameMessage(const JM_Message::JMMessageHeader& a,
                              const JM_Message::JMMessageHeader& b) {
    // A fatal failure leaves only this function; the calling test runs on.
    ASSERT_EQ(typeid(a), typeid(b)) << Describe(a) << " vs " << Describe(b);
    SCOPED_TRACE(Describe(a));
    const auto x = MembersOf(a);
    const auto y = MembersOf(b);
    // Equal sizes are required before the loop indexes both lists.
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i].first, y[i].first);
        // Not fatal, so one run reports every member that differs.
        EXPECT_EQ(x[i].second, y[i].second) << x[i].first;
    }
}

// One message of every class, every member set to a value unlike its default (negative
// numbers, an empty and a non-ASCII text among them).
inline std::vector<std::shared_ptr<JM_Message::JMMessageHeader>> OneOfEveryClass() {
    using namespace JM_Message;
    // The messages are made anew on each call, so a test may change them without affecting
    // another.
    std::vector<std::shared_ptr<JMMessageHeader>> all;
    // Sets the members that every class inherits; each block below adds its own.
    auto header = [](JMMessageHeader& m, std::int32_t type) {
        m.echoId = -123456;
        m.type = type;
        // Hex escapes fix the UTF-8 bytes whatever the encoding of the source file. The text is 11
        // bytes long but only 7 characters.
        m.note = "note \xE4\xB8\xAD\xE6\x96\x87";  // "note 中文"
        m.echoText = "echo";
    };
    // Covers a negative type and an empty name inside a list; both messages with networks get
    // their own copy.
    const std::vector<JMNetworkItem> items = {
        {0, "192.168.1.20", "Ethernet"}, {1, "10.0.0.7", "Office Wi-Fi"}, {-1, "172.16.5.9", ""}};

    auto plain = std::make_shared<JMMessageHeader>();
    header(*plain, 900);
    all.push_back(plain);

    auto response = std::make_shared<JMResponseMessage>();
    header(*response, kTypeStream4Response);
    response->result = -7;
    response->resultText = "denied";
    // The pointer is stored as one to the base, but the object keeps its class, which ClassOf and
    // MembersOf read back.
    all.push_back(response);

    auto mirror = std::make_shared<MirrorResponseMessage>();
    header(*mirror, kTypeNetworkInfoResponse);
    mirror->result = 1;
    mirror->resultText = "get network info success";
    mirror->reserved1 = 11;
    mirror->reserved2 = -12;
    mirror->networks = items;
    all.push_back(mirror);

    auto airplay = std::make_shared<AirplayResponseMessage>();
    header(*airplay, kTypeAirplayResponse);
    airplay->result = 2;
    airplay->resultText = "ok";
    airplay->port = 7000;
    airplay->networks = items;
    airplay->deviceName = "Meeting room";
    airplay->deviceId = "AA:BB:CC:DD:EE:FF";
    airplay->model = "AppleTV3,2";
    airplay->features = "0x5A7FFFF7,0x1E";
    all.push_back(airplay);

    auto status = std::make_shared<AirplayStatusMessage>();
    header(*status, kTypeAirplayStatus);
    status->status = 3;
    status->detail = "mirroring";
    all.push_back(status);

    auto session = std::make_shared<JMSessionMessage>();
    header(*session, kTypeNetworkInfoRequest);
    session->sessionText = "all";
    session->sessionValue = -1;
    all.push_back(session);

    auto req = std::make_shared<HandsharkReqMessage>();
    header(*req, kTypeHandsharkReq);
    req->serverName = "QXMediaPlayService";
    req->serverVersion = "1.0.3";
    all.push_back(req);

    auto rsp = std::make_shared<HandsharkRspMessage>();
    header(*rsp, kTypeHandsharkRsp);
    rsp->major = 2;
    rsp->minor = 1;
    rsp->patch = -3;
    // The largest 32-bit signed value, encoded as 7F FF FF FF.
    rsp->build = 2147483647;
    rsp->clientName = "phone";
    all.push_back(rsp);

    auto resolution = std::make_shared<ScreenReslutionMessage>();
    header(*resolution, kTypeStream5Resolution);
    resolution->width = 1920;
    resolution->height = 1080;
    all.push_back(resolution);

    auto orientation = std::make_shared<ScreenOrientationMessage>();
    header(*orientation, kTypeStream4Orientation);
    orientation->width = 1080;
    orientation->height = 2400;
    orientation->orientation = 270;
    all.push_back(orientation);

    auto send = std::make_shared<SendResponseMessage>();
    header(*send, kTypeSendResponse);
    // The smallest 32-bit signed value, 80 00 00 00. It is written as a subtraction because
    // 2147483648 does not fit an int before the minus sign is applied.
    send->sendResult = -2147483647 - 1;
    all.push_back(send);
    return all;
}

}  // namespace msgtest
