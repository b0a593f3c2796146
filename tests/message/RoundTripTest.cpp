// Every class through the codec and back, the type-code registry, what the encoder does with
// objects that do not fit their code, and the constructors from raw frames.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "MessageTestSupport.h"
#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"

using namespace JM_Message;
using msgtest::Bytes;

namespace {

// Decodes bytes that should hold exactly one whole frame. The checks are EXPECTs because an ASSERT
// cannot be used in a function that returns a value. Callers therefore test the result for null
// before using it.
std::shared_ptr<JMMessageHeader> DecodeOne(const Bytes& bytes) {
    auto buffer = msgtest::MakeBuffer(bytes);
    auto messages = JMProtocolSdk::BufferToFrame(buffer);
    EXPECT_EQ(messages.size(), 1u);
    // The decoder takes what it reads out of the buffer, so an empty buffer proves that the
    // frame's length covered all of its bytes.
    EXPECT_TRUE(buffer->Empty());
    EXPECT_FALSE(buffer->Broken());
    return messages.empty() ? nullptr : messages.front();
}

// Takes each sample message through the encoder and the decoder, then compares the result member
// by member with the original. A member missing from both the writer and the reader still shows
// up, because the sample value differs from the default.
TEST(MessageRoundTrip, EveryClassKeepsEveryMember) {
    for (const auto& message : msgtest::OneOfEveryClass()) {
        SCOPED_TRACE(msgtest::Describe(*message));
        auto decoded = DecodeOne(msgtest::Encode(message));
        ASSERT_NE(decoded, nullptr);
        msgtest::ExpectSameMessage(*message, *decoded);
    }
}

TEST(MessageRoundTrip, DefaultMessagesAndLargeTexts) {
    // All-default members, and texts well past the lengths a one-byte or two-byte length
    // could carry.
    auto empty = std::make_shared<MirrorResponseMessage>();
    // The code is set by hand because it decides which class is written and read, whatever the C++
    // type of the object.
    empty->type = kTypeNetworkInfoResponse;
    auto large = std::make_shared<AirplayResponseMessage>();
    large->type = kTypeAirplayResponse;
    // 70000 is above 65535. A two-byte length would wrap to 4464 and leave the rest of the text to
    // be read as the next members.
    large->deviceName = std::string(70000, 'x');
    // 300 items also overflow a one-byte count. Each takes 4 + (4 + 20) + (4 + 300) = 332 bytes,
    // so the list is about 99600 bytes and the frame stays well below the size limit.
    large->networks.assign(300, JMNetworkItem{1, std::string(20, '1'), std::string(300, 'n')});
    // Both pointers are converted to the base type so that the braces form a list of one element
    // type.
    for (const std::shared_ptr<JMMessageHeader>& message :
         {std::shared_ptr<JMMessageHeader>(empty), std::shared_ptr<JMMessageHeader>(large)}) {
        auto decoded = DecodeOne(msgtest::Encode(message));
        ASSERT_NE(decoded, nullptr);
        msgtest::ExpectSameMessage(*message, *decoded);
    }
}

// One expectation of the registry: the code, the name reported for it, and a check on the object
// created or decoded from it.
struct RegistryRow {
    std::int32_t code;
    const char* className;
    // std::function hides the class named in the check, so rows for different classes fit in one
    // array.
    std::function<bool(const std::shared_ptr<JMMessageHeader>&)> isClass;
};

// The cast alone would accept derived classes: every message passes as a JMMessageHeader. The
// typeid comparison narrows it to the exact class. The cast has to come first, since it gives null
// for a null message and so keeps ClassOf from dereferencing it.
template <class C>
std::function<bool(const std::shared_ptr<JMMessageHeader>&)> Exactly() {
    return [](const std::shared_ptr<JMMessageHeader>& m) {
        return std::dynamic_pointer_cast<C>(m) != nullptr && msgtest::ClassOf(m) == typeid(C);
    };
}

// The codes are plain numbers, so a changed constant makes a row fail instead of moving the
// expectation along with it. Several codes share a class. The unregistered rows include neighbours
// of registered codes, such as 805, 835 and 854, which would catch a lookup by range.
const RegistryRow kRegistry[] = {
    {1, "HandsharkReqMessage", Exactly<HandsharkReqMessage>()},
    {3, "HandsharkRspMessage", Exactly<HandsharkRspMessage>()},
    {20, "SendResponseMessage", Exactly<SendResponseMessage>()},
    {801, "ScreenReslutionMessage", Exactly<ScreenReslutionMessage>()},
    {802, "ScreenOrientationMessage", Exactly<ScreenOrientationMessage>()},
    {803, "JMSessionMessage", Exactly<JMSessionMessage>()},
    {804, "JMResponseMessage", Exactly<JMResponseMessage>()},
    {811, "ScreenReslutionMessage", Exactly<ScreenReslutionMessage>()},
    {812, "ScreenOrientationMessage", Exactly<ScreenOrientationMessage>()},
    {813, "JMSessionMessage", Exactly<JMSessionMessage>()},
    {814, "JMResponseMessage", Exactly<JMResponseMessage>()},
    {821, "JMSessionMessage", Exactly<JMSessionMessage>()},
    {822, "JMResponseMessage", Exactly<JMResponseMessage>()},
    {831, "JMSessionMessage", Exactly<JMSessionMessage>()},
    {832, "AirplayResponseMessage", Exactly<AirplayResponseMessage>()},
    {833, "AirplayStatusMessage", Exactly<AirplayStatusMessage>()},
    {834, "JMSessionMessage", Exactly<JMSessionMessage>()},
    {841, "JMSessionMessage", Exactly<JMSessionMessage>()},
    {851, "JMSessionMessage", Exactly<JMSessionMessage>()},
    {852, "MirrorResponseMessage", Exactly<MirrorResponseMessage>()},
    {853, "JMSessionMessage", Exactly<JMSessionMessage>()},
    // Not in the registry: plain headers.
    {0, "JMMessageHeader", Exactly<JMMessageHeader>()},
    {-1, "JMMessageHeader", Exactly<JMMessageHeader>()},
    {2, "JMMessageHeader", Exactly<JMMessageHeader>()},
    {805, "JMMessageHeader", Exactly<JMMessageHeader>()},
    {835, "JMMessageHeader", Exactly<JMMessageHeader>()},
    {842, "JMMessageHeader", Exactly<JMMessageHeader>()},
    {850, "JMMessageHeader", Exactly<JMMessageHeader>()},
    {854, "JMMessageHeader", Exactly<JMMessageHeader>()},
};

TEST(MessageRegistry, EachCodeDecodesAsItsClass) {
    for (const auto& row : kRegistry) {
        SCOPED_TRACE("type code " + std::to_string(row.code));
        // Compares the characters; two equal names need not share an address.
        EXPECT_STREQ(JMProtocolSdk::ClassNameOfType(row.code), row.className);
        auto created = JMProtocolSdk::CreateMessage(row.code);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->type, row.code);
        EXPECT_TRUE(row.isClass(created));

        // Decoding goes by the frame's code alone: the bytes of a created message come back
        // as the same class.
        auto decoded = DecodeOne(msgtest::Encode(created));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->type, row.code);
        EXPECT_TRUE(row.isClass(decoded));
    }
}

// The code in `type`, not the object's C++ class, selects the members that are written. Members
// the object lacks go out as defaults, members the code's class lacks are left out, and the
// encoder logs a warning.
TEST(MessageEncoder, ObjectOfAnotherClassIsSentAsTheClassOfItsCode) {
    // Declared before the first encode, since the count at the end covers the whole test.
    msgtest::LogCapture log;

    // A plain header carrying 852: the reply's own members go out as defaults.
    auto header = std::make_shared<JMMessageHeader>();
    header->type = kTypeNetworkInfoResponse;
    header->echoId = 9;
    header->echoText = "e";
    // The cast gives null if the decoder chose another class, so the assertion below checks the
    // class as well as the presence of a message.
    auto asMirror =
        std::dynamic_pointer_cast<MirrorResponseMessage>(DecodeOne(msgtest::Encode(header)));
    ASSERT_NE(asMirror, nullptr);
    EXPECT_EQ(asMirror->echoId, 9);
    EXPECT_EQ(asMirror->echoText, "e");
    EXPECT_EQ(asMirror->result, 0);
    EXPECT_TRUE(asMirror->networks.empty());

    // A response carrying 852 keeps the members both classes share.
    auto response = std::make_shared<JMResponseMessage>();
    response->type = kTypeNetworkInfoResponse;
    response->result = -100;
    response->resultText = "network info empty";
    asMirror =
        std::dynamic_pointer_cast<MirrorResponseMessage>(DecodeOne(msgtest::Encode(response)));
    ASSERT_NE(asMirror, nullptr);
    EXPECT_EQ(asMirror->result, -100);
    EXPECT_EQ(asMirror->resultText, "network info empty");

    // An orientation message carrying a resolution code loses only the orientation.
    auto orientation = std::make_shared<ScreenOrientationMessage>();
    orientation->type = kTypeStream4Resolution;
    orientation->width = 640;
    orientation->height = 480;
    orientation->orientation = 90;
    auto decoded = DecodeOne(msgtest::Encode(orientation));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(msgtest::ClassOf(decoded), typeid(ScreenReslutionMessage));
    auto resolution = std::dynamic_pointer_cast<ScreenReslutionMessage>(decoded);
    EXPECT_EQ(resolution->width, 640);
    EXPECT_EQ(resolution->height, 480);

    // A reply object carrying an unregistered code goes out as a header.
    auto stray = std::make_shared<MirrorResponseMessage>();
    // With no class registered for 900, only the header members are written: the note survives and
    // the network list does not.
    stray->type = 900;
    stray->note = "kept";
    stray->networks = {{0, "1.1.1.1", "x"}};
    decoded = DecodeOne(msgtest::Encode(stray));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(msgtest::ClassOf(decoded), typeid(JMMessageHeader));
    EXPECT_EQ(decoded->note, "kept");

    // One warning for each of the four mismatched objects: the header, the response, the
    // orientation and the stray reply. Decoding must not add lines under this name.
    EXPECT_EQ(log.Matching("JMProtocolSdk::FrameToBuffer").size(), 4u);
    for (const auto& line : log.Matching("JMProtocolSdk::FrameToBuffer")) {
        EXPECT_EQ(line.severity, google::GLOG_WARNING) << line.text;
    }
}

TEST(MessageEncoder, LargestFrameIsSentAndOneByteMoreIsNot) {
    msgtest::LogCapture log;
    auto message = std::make_shared<JMMessageHeader>();
    message->type = 900;
    // Header body: two int32 and two text lengths (16 bytes) around the note.
    message->note.assign(JMProtocolSdk::kMaxBodySize - 16, 'a');
    auto largest = JMProtocolSdk::FrameToBuffer(message);
    ASSERT_EQ(largest->Size(), JMProtocolSdk::kMaxFrameSize);
    auto decoded = JMProtocolSdk::BufferToFrame(largest);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded.front()->note.size(), message->note.size());

    // One byte over the limit. The encoder answers with an empty buffer, not a null one, and does
    // the same for a null message, so the result can be dereferenced in both cases.
    message->note.push_back('a');
    EXPECT_TRUE(JMProtocolSdk::FrameToBuffer(message)->Empty());
    EXPECT_TRUE(JMProtocolSdk::FrameToBuffer(nullptr)->Empty());
    auto errors = log.Matching("JMProtocolSdk::FrameToBuffer");
    // Exactly two lines, in call order: first the oversized message, then the null one. The frame
    // at the limit must have logged nothing.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].text.find("over the limit"), std::string::npos) << errors[0].text;
    EXPECT_EQ(errors[0].severity, google::GLOG_ERROR);
}

// Makes the raw frame a constructor expects by encoding the message and cutting off the frame
// header. The message must be encodable, because an empty encoding has no header to skip.
std::shared_ptr<JMMessageFrame> FrameOf(const std::shared_ptr<JMMessageHeader>& message) {
    Bytes bytes = msgtest::Encode(message);
    auto frame = std::make_shared<JMMessageFrame>();
    frame->type = message->type;
    frame->body.assign(bytes.begin() + JMProtocolSdk::kFrameHeaderSize, bytes.end());
    return frame;
}

// Compares three ways of reading one frame: the class's own constructor, the base class's
// constructor and DecodeFrame. It then gives them a short body and no frame at all.
TEST(MessageFrameConstructors, ReadWhatTheBodyHolds) {
    msgtest::LogCapture log;
    auto request = std::make_shared<JMSessionMessage>();
    request->type = kTypeNetworkInfoRequest;
    request->echoId = 7;
    request->note = "n";
    request->echoText = "abc";
    request->sessionText = "s";
    request->sessionValue = 4;
    auto frame = FrameOf(request);

    JMSessionMessage session(frame);
    msgtest::ExpectSameMessage(*request, session);

    // The header constructor reads the leading header members of any class's body.
    JMMessageHeader header(frame);
    EXPECT_EQ(header.echoId, 7);
    EXPECT_EQ(header.type, kTypeNetworkInfoRequest);
    EXPECT_EQ(header.note, "n");
    EXPECT_EQ(header.echoText, "abc");

    // Unlike the constructors, DecodeFrame picks the class from the frame's code and reports
    // failure through a null result.
    auto decoded = JMProtocolSdk::DecodeFrame(*frame);
    ASSERT_NE(decoded, nullptr);
    msgtest::ExpectSameMessage(*request, *decoded);
    // Has to stand before the broken frame below. It also shows that the header constructor
    // accepts the session members left over after echoText without logging.
    EXPECT_TRUE(log.Lines().empty());

    // A body too short for the header: defaults, the frame's code, a log line.
    auto broken = std::make_shared<JMMessageFrame>();
    broken->type = kTypeNetworkInfoRequest;
    // Six bytes hold a complete echoId of 7 and half of the type. The object must still report
    // echoId 0, so a failed read leaves no partly filled members behind.
    broken->body = {0, 0, 0, 7, 0, 0};
    JMSessionMessage fromBroken(broken);
    EXPECT_EQ(fromBroken.type, kTypeNetworkInfoRequest);
    EXPECT_EQ(fromBroken.echoId, 0);
    // For the same body the constructor yields an object with defaults, while DecodeFrame yields
    // no object.
    EXPECT_EQ(JMProtocolSdk::DecodeFrame(*broken), nullptr);
    EXPECT_FALSE(log.Matching("JMSessionMessage::JMSessionMessage").empty());
    EXPECT_EQ(log.Matching("JMProtocolSdk::DecodeFrame").size(), 1u);

    // Braces keep this an object definition; with parentheses it would be parsed as a function
    // declaration. The typed null pointer selects the frame constructor, and with no frame to
    // supply a code the type stays 0.
    JMMessageHeader fromNothing{std::shared_ptr<JMMessageFrame>()};
    EXPECT_EQ(fromNothing.type, 0);
    JMSessionMessage sessionFromNothing{std::shared_ptr<JMMessageFrame>()};
    EXPECT_EQ(sessionFromNothing.sessionValue, 0);
}

}  // namespace
