// Bad clients over real loopback TCP, each beside a well-behaved one: bytes that are not
// frames, a length no frame may have, a frame cut off with the peer gone, a peer that stops
// reading. The bad session ends with the codec's or the connection's log line and the host
// hears of it; the other session keeps answering.
//
// The two clients connect from different loopback addresses (127.0.0.2 and 127.0.0.3), so
// the frame log tells their sessions apart.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/SimNetworkWorld.h"
#include "message/JMMessageType.h"
#include "platform/LogRoute.h"
#include "session/SessionHarness.h"
#include "utils/PosixSockets.h"

using namespace JM_Message;
using test::HostEvent;
using test::RecordingHost;

namespace {

#ifndef _WIN32
// glibc's mktime (called by glog for every line) re-reads an unset TZ under a lock that
// ThreadSanitizer cannot see, and reports the rewrite as a race; a set TZ is left alone.
const bool kTimeZoneSet = ::setenv("TZ", "UTC", 0) == 0;
#endif

constexpr const char* kBadIp = "127.0.0.2";
constexpr const char* kGoodIp = "127.0.0.3";

std::vector<std::uint8_t> Bytes(const std::shared_ptr<JMMessageHeader>& m) {
    std::shared_ptr<DataBuffer> b = JMProtocolSdk::FrameToBuffer(m);
    return std::vector<std::uint8_t>(b->Data(), b->Data() + b->Size());
}

std::shared_ptr<JMSessionMessage> NetInfoRequest(int echoId) {
    auto m = test::Make<JMSessionMessage>(kTypeNetworkInfoRequest);
    m->echoId = echoId;
    m->echoText = "q" + std::to_string(echoId);
    return m;
}

// One client with its session and its host.
struct Peer {
    RecordingHost host;
    std::shared_ptr<QXMediaPlaySession> session;
    std::unique_ptr<test::WireClient> client;
    int clientFd = -1;
};

class SessionFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        platform::sim::SimNetwork::Reset();
        PrepareNetwork();
    }

    virtual void PrepareNetwork() {
        platform::sim::SimNetwork::SetAdapters(
            {simnet::SimAdapter(7).Ip("192.168.1.10/24").Suffix("office.example")});
    }

    void TearDown() override {
        for (Peer* p : {&bad, &good}) {
            if (!p->session) continue;
            // Stopping never waits on the peer, whatever state it left the session in.
            EXPECT_TRUE(WithinSeconds(10, [p] { p->session->Stop(); }));
            p->session.reset();
            p->client.reset();
        }
        platform::sim::SimNetwork::Reset();
    }

    static bool WithinSeconds(int seconds, const std::function<void()>& body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread worker([body, done] {
            body();
            done->store(true);
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done->load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool inTime = done->load();
        if (inTime) {
            worker.join();
        } else {
            worker.detach();  // the failure is reported; the process ends with the test run
        }
        return inTime;
    }

    // A session that has sent its handshake request and had it answered.
    void Connect(Peer& p, const char* ip, int receiveBuffer = 0) {
        test::LoopbackPair pair = test::MakeLoopbackPair(ip, receiveBuffer);
        unsigned int socket = static_cast<unsigned int>(pair.hostFd);
        p.session = std::make_shared<QXMediaPlaySession>(&p.host, socket, pair.addr);
        p.clientFd = pair.clientFd;
        p.client = std::make_unique<test::WireClient>(pair.clientFd);
        p.session->Start();
        p.session->SendHandshark("qxmp-test", "1.0");
        auto request = p.client->ReceiveAs<HandsharkReqMessage>();
        ASSERT_TRUE(request);
        auto reply = test::Make<HandsharkRspMessage>(kTypeHandsharkRsp);
        reply->major = 2;
        ASSERT_TRUE(p.client->Send(reply));
        ASSERT_TRUE(logs.WaitForText("QXMediaPlaySession::TryParse: handshark success:2.0.0.0",
                                     ++handshakes));
    }

    // A network-information round trip on `p`'s connection.
    static void ExpectAnswered(Peer& p, int echoId) {
        ASSERT_TRUE(p.client->Send(NetInfoRequest(echoId)));
        auto reply = p.client->ReceiveAs<MirrorResponseMessage>();
        ASSERT_TRUE(reply) << "no reply to request " << echoId;
        EXPECT_EQ(reply->echoId, echoId);
        EXPECT_EQ(reply->result, 1);
        EXPECT_FALSE(reply->networks.empty());
    }

    std::size_t Received851(const char* ip) const {
        return logs.CountContaining(std::string("Recv <") + ip + ">(851)");
    }

    // The bad session told its host it is lost and its thread ended; the good one did not.
    void ExpectOnlyTheBadSessionEnded() {
        EXPECT_TRUE(bad.host.WaitCount(HostEvent::SessionDisconnected, RecordingHost::kAny, 1));
        EXPECT_TRUE(logs.WaitForText("QXMediaPlaySession::WorkingFunc: Session thread stop"));
        EXPECT_EQ(bad.host.Calls().size(), 1u);
        EXPECT_TRUE(good.host.Calls().empty());
        ExpectAnswered(good, 77);
        EXPECT_TRUE(good.host.Calls().empty());
    }

    test::GlogCapture logs;  // first: outlives the sessions' last lines
    Peer bad;
    Peer good;
    std::size_t handshakes = 0;
};

// ---------------------------------------------------------------------------------------
// Streams that break: the connection ends at once, with the line that says why.

enum class Ending { StreamBroken, PeerClosed, PeerReset };

struct BreakCase {
    const char* label;
    std::vector<std::uint8_t> bytes;  // sent after one good request
    Ending ending;
    std::vector<std::string> lines;  // each must appear (as a part of a line) once
};

void PrintTo(const BreakCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<std::uint8_t> Text(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> CutRequest() {
    std::vector<std::uint8_t> whole = Bytes(NetInfoRequest(9));
    return {whole.begin(), whole.begin() + 20};  // header and part of the body
}

class SessionBrokenStream : public SessionFaults,
                            public ::testing::WithParamInterface<BreakCase> {};

TEST_P(SessionBrokenStream, EndsOnlyItsOwnSessionWithItsLogLine) {
    const BreakCase& c = GetParam();
    if (c.ending == Ending::PeerReset && !qxtest::AbortiveCloseResets())
        GTEST_SKIP() << "an abortive close does not reset the connection on this system (Wine "
                        "closes gracefully)";
    Connect(bad, kBadIp);
    Connect(good, kGoodIp);
    ExpectAnswered(bad, 1);  // frames before the fault are handled as usual

    ASSERT_TRUE(bad.client->WriteAll(c.bytes.data(), c.bytes.size()));
    if (c.ending == Ending::PeerReset) {
        linger reset{};
        reset.l_onoff = 1;
        reset.l_linger = 0;
        ::setsockopt(bad.clientFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (c.ending == Ending::StreamBroken) {
        EXPECT_TRUE(bad.client->WaitClosed());  // the host ends it, not the client
    } else {
        bad.client->Close();
    }

    ExpectOnlyTheBadSessionEnded();
    for (const std::string& line : c.lines) EXPECT_EQ(logs.CountContaining(line), 1u) << line;
    EXPECT_EQ(Received851(kBadIp), 1u);  // the cut or broken frame was never handled
}

const std::string kFrom = std::string(" ") + kBadIp;

INSTANTIATE_TEST_SUITE_P(
    Faults, SessionBrokenStream,
    ::testing::Values(
        BreakCase{"BytesThatAreNotFrames",
                  Text("GET / HTTP/1.1\r\nHost: display\r\n\r\n"),
                  Ending::StreamBroken,
                  {"JMProtocolSdk::BufferToFrame: bad frame marker 47 45 54 20 where 4a 4d 53 47",
                   "TcpConnection::ProcessRead: the stream from" + kFrom +
                       " cannot be delimited; connection lost"}},
        BreakCase{"LengthOverTheFrameLimit",
                  {0x4A, 0x4D, 0x53, 0x47, 0x00, 0x00, 0x03, 0x53, 0x7F, 0xFF, 0xFF, 0xFF},
                  Ending::StreamBroken,
                  {"frame of type 851 announces a 2147483647-byte body, over the limit of 1048564",
                   "TcpConnection::ProcessRead: the stream from" + kFrom +
                       " cannot be delimited; connection lost"}},
        BreakCase{"FrameCutOffThenPeerCloses",
                  CutRequest(),
                  Ending::PeerClosed,
                  {"TcpConnection::ProcessRead: connection closed by" + kFrom}},
        BreakCase{"FrameCutOffThenPeerResets",
                  CutRequest(),
                  Ending::PeerReset,
                  // Read by recv() or seen as the socket's error first, whichever comes.
                  {kFrom + " failed: Connection reset by peer; connection lost"}}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// A peer that sends requests and never reads the replies: the replies pile up in the
// connection's output queue until its 16 MiB limit, then the session ends. Large replies
// (32 networks with long names, about 64 KiB each) get there after a few hundred requests.

class SessionPeerNotReading : public SessionFaults {
protected:
    void PrepareNetwork() override {
        std::vector<platform::net::Adapter> adapters;
        for (std::uint32_t i = 1; i <= 32; ++i) {
            adapters.push_back(simnet::SimAdapter(i)
                                   .Ip("10.1." + std::to_string(i) + ".10/24")
                                   .Suffix(std::string(2000, static_cast<char>('a' + i % 26))));
        }
        platform::sim::SimNetwork::SetAdapters(adapters);
    }
};

TEST_F(SessionPeerNotReading, IsDroppedAtTheOutputLimitWhileTheOtherSessionGoesOn) {
    Connect(bad, kBadIp, /*receiveBuffer=*/4096);
    Connect(good, kGoodIp);
    ExpectAnswered(good, 1);

    // 1000 replies would be about 64 MiB; the socket buffers hold a few of them at most.
    std::vector<std::uint8_t> requests;
    for (int i = 0; i < 1000; ++i) {
        std::vector<std::uint8_t> one = Bytes(NetInfoRequest(100 + i));
        requests.insert(requests.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(bad.client->WriteAll(requests.data(), requests.size()));

    ExpectOnlyTheBadSessionEnded();
    EXPECT_EQ(
        logs.CountContaining(std::string("TcpConnection::SendSharedData: output to ") + kBadIp),
        1u);
    EXPECT_EQ(logs.CountContaining("over the limit of 16777216; the peer is not reading, "
                                   "connection lost"),
              1u);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// A session that floods the log: its lines are cut to its own limit, the other session's all
// appear, and its end says how many were held back.

TEST_F(SessionFaults, FloodingSessionIsRateLimitedAndTheOtherKeepsEveryLine) {
    Connect(bad, kBadIp);
    Connect(good, kGoodIp);
    platform::LogLimits limits;
    limits.sourceBurst = 20;
    limits.sourceRate = 1;
    limits.hostBudget = 0;
    platform::SetLogLimits(limits);  // the capture restores the limits it found

    // 500 frames of an unknown code, each a frame-log line.
    std::vector<std::uint8_t> flood;
    const std::vector<std::uint8_t> one = Bytes(test::Make<JMMessageHeader>(900));
    for (int i = 0; i < 500; ++i) flood.insert(flood.end(), one.begin(), one.end());
    ASSERT_TRUE(bad.client->WriteAll(flood.data(), flood.size()));
    for (int i = 0; i < 5; ++i) ExpectAnswered(good, 10 + i);
    ExpectAnswered(bad, 2);  // answered whatever its log: the flood has been read

    EXPECT_EQ(Received851(kGoodIp), 5u);
    EXPECT_EQ(logs.CountContaining("Send <127.0.0.3>(852)"), 5u);
    const std::size_t floodLines = logs.CountContaining("Recv <127.0.0.2>(900)");
    EXPECT_LE(floodLines, 25u);
    EXPECT_GE(floodLines, 15u);

    bad.client->Close();
    ASSERT_TRUE(logs.WaitFor([](const test::GlogCapture::Lines& lines) {
        for (const test::LogLine& l : lines)
            if (l.text.rfind("suppressed ", 0) == 0) return true;
        return false;
    }));
    std::vector<std::string> summaries = logs.TextsStartingWith("suppressed ");
    ASSERT_EQ(summaries.size(), 1u);
    unsigned long held = 0;
    char from[64] = {};
    ASSERT_EQ(std::sscanf(summaries[0].c_str(), "suppressed %lu lines from %63s", &held, from), 2)
        << summaries[0];
    EXPECT_STREQ(from, kBadIp);
    EXPECT_GE(held, 500u - floodLines);
}
