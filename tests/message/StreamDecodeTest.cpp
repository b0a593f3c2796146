// Decoding a byte stream as the connection delivers it: frames split across reads, several in
// one read, and every kind of bad input.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"

using namespace JM_Message;
using msgtest::BE32;
using msgtest::Bytes;
using msgtest::Concat;
using msgtest::Frame;
using msgtest::HeaderBody;
using msgtest::Text;

namespace {

using MessageList = std::list<std::shared_ptr<JMMessageHeader>>;

// The size check comes first because the loop advances `a` without testing for the end. It returns
// from this function only, so the calling test goes on.
void ExpectSameList(const MessageList& expected, const MessageList& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    auto a = actual.begin();
    // The increment binds first and yields the old position; the two dereferences then go from
    // iterator to pointer to message.
    for (const auto& e : expected) msgtest::ExpectSameMessage(*e, **a++);
}

// The frames of one message of every class, back to back.
Bytes EveryClassStream(MessageList& messages) {
    Bytes stream;
    for (const auto& m : msgtest::OneOfEveryClass()) {
        // The list shares the objects that are encoded, so the caller compares the decoded
        // messages with the very originals.
        messages.push_back(m);
        Bytes bytes = msgtest::Encode(m);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

// Feeds `stream` into one buffer in the given pieces, decoding after each, as the
// connection does with its receive buffer.
MessageList FeedInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts,
                         std::shared_ptr<DataBuffer>* left = nullptr) {
    auto buffer = std::make_shared<DataBuffer>();
    MessageList out;
    std::size_t from = 0;
    // `to` is an absolute offset in the stream, not a piece length. Cuts {3, 10} on 20 bytes
    // append pieces of 3, 7 and 10. The cuts must not decrease or pass the end, or the unsigned
    // subtraction would wrap.
    auto feed = [&](std::size_t to) {
        buffer->Append(stream.data() + from, to - from);
        from = to;
        // Splicing adds the new messages at the end, so the result keeps arrival order across the
        // pieces.
        out.splice(out.end(), JMProtocolSdk::BufferToFrame(buffer));
    };
    for (std::size_t cut : cuts) feed(cut);
    // Sends whatever follows the last cut. Without cuts this is the whole stream in one piece;
    // with a cut at the very end it is an empty append.
    feed(stream.size());
    // One check at the end is enough, because a broken buffer stays broken.
    EXPECT_FALSE(buffer->Broken());
    if (left) *left = buffer;
    return out;
}

TEST(MessageStream, SplitAtEveryOffsetDecodesAsWhole) {
    MessageList sent;
    const Bytes stream = EveryClassStream(sent);
    std::shared_ptr<DataBuffer> left;
    const MessageList whole = FeedInPieces(stream, {}, &left);
    ExpectSameList(sent, whole);
    EXPECT_TRUE(left->Empty());

    // Both ends are included, so the first and last rounds feed one empty piece and one full one.
    // Between them the cut falls on every byte of the markers, lengths and bodies.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("split at byte " + std::to_string(cut));
        ExpectSameList(whole, FeedInPieces(stream, {cut}, &left));
        EXPECT_TRUE(left->Empty());
        // Stops at the first bad offset; a single decoder fault would otherwise repeat its
        // failures for most of the stream.
        if (HasFailure()) break;
    }
}

TEST(MessageStream, OneByteAtATimeDecodesAsWhole) {
    MessageList sent;
    const Bytes stream = EveryClassStream(sent);
    std::vector<std::size_t> cuts;
    // Starts at 1 and stops short of the size because FeedInPieces delivers the last byte itself.
    // Most decode calls therefore find an unfinished frame and must return nothing without losing
    // bytes.
    for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    ExpectSameList(sent, FeedInPieces(stream, cuts));
}

TEST(MessageStream, ThreeFramesInOneReadDecodeInOrder) {
    auto first = JMProtocolSdk::CreateMessage(kTypeHandsharkRsp);
    auto second = JMProtocolSdk::CreateMessage(kTypeNetworkInfoRequest);
    auto third = JMProtocolSdk::CreateMessage(kTypeAppExit);
    first->echoId = 1;
    second->echoId = 2;
    third->echoId = 3;
    auto buffer = msgtest::MakeBuffer(
        Concat({msgtest::Encode(first), msgtest::Encode(second), msgtest::Encode(third)}));
    ExpectSameList({first, second, third}, JMProtocolSdk::BufferToFrame(buffer));
    EXPECT_TRUE(buffer->Empty());
}

TEST(MessageStream, IncompleteTailStaysUnread) {
    auto complete = msgtest::Encode(JMProtocolSdk::CreateMessage(kTypeNetworkInfoRequest));
    const Bytes next = msgtest::Encode(JMProtocolSdk::CreateMessage(kTypeSendResponse));
    // Tails cut inside the marker, inside the frame header, and inside the body.
    for (std::size_t tail : {std::size_t{3}, std::size_t{12}, next.size() - 1}) {
        SCOPED_TRACE("tail of " + std::to_string(tail) + " bytes");
        Bytes bytes = complete;
        bytes.insert(bytes.end(), next.begin(), next.begin() + static_cast<long>(tail));
        auto buffer = msgtest::MakeBuffer(bytes);
        EXPECT_EQ(JMProtocolSdk::BufferToFrame(buffer).size(), 1u);
        EXPECT_FALSE(buffer->Broken());
        // The tail must remain from its first marker byte. The decoder may not consume the marker
        // or header of a frame whose body is still on its way, since the next call starts reading
        // from here.
        EXPECT_EQ(msgtest::ToBytes(*buffer),
                  Bytes(next.begin(), next.begin() + static_cast<long>(tail)));
        // A second call with nothing new changes nothing.
        EXPECT_TRUE(JMProtocolSdk::BufferToFrame(buffer).empty());
        EXPECT_EQ(buffer->Size(), tail);
    }
}

TEST(MessageStream, LargeFrameAcrossManyReads) {
    auto big = std::make_shared<AirplayStatusMessage>();
    big->type = kTypeAirplayStatus;
    // 65536 bytes is one more than a two-byte length can hold. The value is neither ASCII nor
    // valid UTF-8 by itself, so the text has to pass as raw bytes.
    big->detail.assign(64 * 1024, '\xA5');
    const Bytes stream = msgtest::Encode(big);
    std::vector<std::size_t> cuts;
    // Cuts every 1500 bytes spread the frame over more than forty reads, and only the last one
    // completes it.
    for (std::size_t at = 1500; at < stream.size(); at += 1500) cuts.push_back(at);
    ExpectSameList({big}, FeedInPieces(stream, cuts));
}

TEST(MessageStream, BadMarkerBreaksTheStreamWithOneLogLine) {
    msgtest::LogCapture log;
    const Bytes good = msgtest::Encode(JMProtocolSdk::CreateMessage(kTypeNetworkInfoRequest));
    Bytes bad = good;
    bad[3] = 'X';
    // A good frame follows the bad one to show that the decoder does not search ahead for the next
    // marker.
    auto buffer = msgtest::MakeBuffer(Concat({good, bad, good}));
    // The frame before the fault still arrives; nothing after it does.
    EXPECT_EQ(JMProtocolSdk::BufferToFrame(buffer).size(), 1u);
    EXPECT_TRUE(buffer->Broken());
    auto lines = log.Matching("bad frame marker");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, google::GLOG_ERROR);
    // The log line shows the four bytes found, in hex; the last is 58, the 'X', where 47 was
    // expected.
    EXPECT_NE(lines[0].text.find("4a 4d 53 58"), std::string::npos) << lines[0].text;

    // A broken stream stays broken and is not reported again.
    buffer->Append(good.data(), good.size());
    EXPECT_TRUE(JMProtocolSdk::BufferToFrame(buffer).empty());
    // Counts all lines, not just those about the marker, so the second call must be silent
    // altogether.
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(MessageStream, WrongFirstByteBreaksAtOnce) {
    msgtest::LogCapture log;
    // Not our protocol: the stream is refused before a whole header has arrived.
    for (const Bytes& start : {Bytes{'G'}, Bytes{'J', 'M', 'S'}, Bytes{'J', 'X'}}) {
        auto buffer = msgtest::MakeBuffer(start);
        EXPECT_TRUE(JMProtocolSdk::BufferToFrame(buffer).empty());
        // "JMS" is a correct start and only waits for more bytes. 'G' fails at the first byte and
        // "JX" at the second, which leaves two log lines for the three buffers.
        EXPECT_EQ(buffer->Broken(), start != Bytes({'J', 'M', 'S'}));
    }
    EXPECT_EQ(log.Matching("bad frame marker").size(), 2u);
}

TEST(MessageStream, OversizeLengthBreaksWithoutWaitingForTheBody) {
    msgtest::LogCapture log;
    const Bytes good = msgtest::Encode(JMProtocolSdk::CreateMessage(kTypeNetworkInfoRequest));
    // The first length is one over the limit. The second would be -1 if read as signed, and adding
    // the 12 header bytes in 32 bits would wrap it to 11, so the check has to be on the unsigned
    // length before any addition.
    for (std::uint32_t length : {std::uint32_t(JMProtocolSdk::kMaxBodySize + 1), 0xFFFFFFFFu}) {
        SCOPED_TRACE("body length " + std::to_string(length));
        Bytes header = {'J', 'M', 'S', 'G'};
        header = Concat({header, BE32(kTypeNetworkInfoRequest), BE32(length)});
        // No body follows the header. A decoder that waited for the body before checking the
        // length would leave the buffer unbroken here.
        auto buffer = msgtest::MakeBuffer(Concat({good, header}));
        EXPECT_EQ(JMProtocolSdk::BufferToFrame(buffer).size(), 1u);
        EXPECT_TRUE(buffer->Broken());
    }
    // The limit in the text is that of the body: 1048576 bytes for a frame less 12 for its header.
    auto lines = log.Matching("over the limit of 1048564");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, google::GLOG_ERROR);
}

TEST(MessageStream, LargestBodyIsAccepted) {
    // The 16-byte header body and the zero filler reach the limit exactly. Code 900 matters: an
    // unregistered type may have bytes after the header, while a registered one would be dropped
    // for them.
    Bytes body = Concat({HeaderBody(0, 900, "", ""), Bytes(JMProtocolSdk::kMaxBodySize - 16, 0)});
    auto buffer = msgtest::MakeBuffer(Frame(900, body));
    auto messages = JMProtocolSdk::BufferToFrame(buffer);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(buffer->Broken());
    EXPECT_TRUE(buffer->Empty());
}

// A frame whose header is correct and whose body cannot be decoded. The reason names the member
// where reading must stop, so a row fails if the frame is dropped for another cause.
struct BadBody {
    const char* what;
    std::int32_t type;
    Bytes body;
    const char* reason;  // part of the log line
};

const BadBody kBadBodies[] = {
    {"empty body", kTypeNetworkInfoRequest, {}, "echoId: the body ends inside it"},
    {"body shorter than a header",
     kTypeNetworkInfoRequest,
     {0, 0, 0, 1, 0, 0, 3, 0x53, 0, 0},
     "note: the body ends inside its length"},
    {"text longer than the body", kTypeNetworkInfoRequest,
     Concat({BE32(0), BE32(kTypeNetworkInfoRequest), BE32(9), {'a', 'b', 'c'}}),
     "note: its length 9 exceeds the 3 bytes left"},
    {"huge text length", 900, Concat({BE32(0), BE32(900), BE32(0xFFFFFFF0u)}),
     "note: its length 4294967280 exceeds the 0 bytes left"},
    {"request missing its last member", kTypeNetworkInfoRequest,
     Concat({HeaderBody(0, kTypeNetworkInfoRequest, "", ""), Text("")}),
     "sessionValue: the body ends inside it"},
    {"byte after the last member", kTypeSendResponse,
     Concat({HeaderBody(0, kTypeSendResponse, "", ""), BE32(1), {0}}),
     "1 byte(s) follow the last member"},
    {"body of another type", kTypeSendResponse,
     Concat({HeaderBody(0, kTypeHandsharkRsp, "", ""), BE32(1)}),
     "type: the body's type 3 is not the frame's"},
    {"item count beyond the body", kTypeNetworkInfoResponse,
     Concat({HeaderBody(0, kTypeNetworkInfoResponse, "", ""), BE32(1), Text(""), BE32(0), BE32(0),
             BE32(100000000), BE32(0), Text("1.2.3.4")}),
     "networks: its count 100000000 needs more than the 15 bytes left"},
    {"item cut inside its name", kTypeNetworkInfoResponse,
     Concat({HeaderBody(0, kTypeNetworkInfoResponse, "", ""),
             BE32(1),
             Text(""),
             BE32(0),
             BE32(0),
             BE32(1),
             BE32(0),
             Text("1.2.3.4"),
             BE32(5),
             {'E', 't'}}),
     "network item name: its length 5 exceeds the 2 bytes left"},
    {"reply without its network list", kTypeNetworkInfoResponse,
     Concat({HeaderBody(0, kTypeNetworkInfoResponse, "", ""), BE32(1), Text(""), BE32(0), BE32(0)}),
     "networks: the body ends inside its count"},
    {"unknown code with a short header", 900, Concat({BE32(0), BE32(900), BE32(0)}),
     "echoText: the body ends inside its length"},
};

TEST(MessageStream, UndecodableBodyIsDroppedAndTheNextFrameArrives) {
    auto after = JMProtocolSdk::CreateMessage(kTypeAppExit);
    after->echoId = 77;
    const Bytes next = msgtest::Encode(after);
    for (const auto& c : kBadBodies) {
        SCOPED_TRACE(c.what);
        // Created anew for each row, so the single expected line belongs to this row alone.
        msgtest::LogCapture log;
        // The good frame behind the bad one arrives only if the decoder skips the whole body by
        // the frame's length, wherever in the body reading failed.
        auto buffer = msgtest::MakeBuffer(Concat({Frame(c.type, c.body), next}));
        auto messages = JMProtocolSdk::BufferToFrame(buffer);
        // This is the difference from a bad marker or length: the frame's end is still known, so
        // only one message is lost, and the log level is a warning instead of an error.
        EXPECT_FALSE(buffer->Broken());
        EXPECT_TRUE(buffer->Empty());
        ExpectSameList({after}, messages);
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, google::GLOG_WARNING);
        EXPECT_NE(lines[0].text.find("dropped a frame of type " + std::to_string(c.type)),
                  std::string::npos)
            << lines[0].text;
        EXPECT_NE(lines[0].text.find(c.reason), std::string::npos) << lines[0].text;
    }
}

TEST(MessageStream, UnknownTypeDecodesAsPlainHeader) {
    msgtest::LogCapture log;
    // A header alone, and a header followed by members of a class this side does not know.
    const Bytes bare = Frame(905, HeaderBody(4, 905, "new kind", "e"));
    // After its header this body has 12 more bytes, an int32 and "more" with its prefix. For an
    // unregistered code they are skipped without a log line, where a registered class would reject
    // them.
    const Bytes extended = Frame(-8, Concat({HeaderBody(5, -8, "", ""), BE32(1), Text("more")}));
    auto buffer = msgtest::MakeBuffer(Concat({bare, extended}));
    auto messages = JMProtocolSdk::BufferToFrame(buffer);
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) EXPECT_EQ(msgtest::ClassOf(m), typeid(JMMessageHeader));
    EXPECT_EQ(messages.front()->type, 905);
    EXPECT_EQ(messages.front()->echoId, 4);
    EXPECT_EQ(messages.front()->note, "new kind");
    EXPECT_EQ(messages.front()->echoText, "e");
    EXPECT_EQ(messages.back()->type, -8);
    // Unknown codes are accepted input, so not even a warning is expected.
    EXPECT_TRUE(log.Lines().empty());
}

TEST(MessageStream, EmptyOrMissingBufferYieldsNothing) {
    // A null buffer gives an empty list, the same answer as a buffer without data, so a caller
    // need not tell the two apart.
    EXPECT_TRUE(JMProtocolSdk::BufferToFrame(nullptr).empty());
    auto buffer = std::make_shared<DataBuffer>();
    EXPECT_TRUE(JMProtocolSdk::BufferToFrame(buffer).empty());
    // Having no bytes counts as waiting for more, not as a fault.
    EXPECT_FALSE(buffer->Broken());
}

}  // namespace
