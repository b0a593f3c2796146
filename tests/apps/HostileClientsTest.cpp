// The host against hostile and careless clients, over loopback TCP on the simulated system:
// threads that cannot be created, one address holding or churning the slots, a half-closed
// peer, a burst of connections. In each case the client sees its defined outcome, the host
// says why in one line, and a client from another address is still served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/AppsTestSupport.h"
#include "common/GlogCapture.h"
#include "host/HostServer.h"
#include "message/JMMessage.h"
#include "platform/MemoryBudget.h"
#include "platform/System.h"
#include "platform/ThreadLaunch.h"
#include "platform/sim/SimHid.h"
#include "platform/sim/SimNetwork.h"
#include "utils/SysClock.h"

namespace qxhost {
namespace {

using namespace JM_Message;
using appstest::Make;
using appstest::ProtoClient;
using appstest::WaitUntil;

constexpr const char* kOther = "127.0.0.2";  // a second client address

class HostileClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        platform::sim::SimNetwork::Reset();
        platform::sim::SimHid::Reset();
        options.listenAddress = "127.0.0.1";
        options.port = 0;
        options.handshakeName = "test-host";
        options.handshakeVersion = "1";
        // The session clock stands still: a client that holds back its handshake reply is
        // never dropped for it while a slow machine runs the test.
        SysClock::SetSourceForTesting([] { return 5000000LL; });
    }

    void TearDown() override {
        platform::ResetThreadLaunchFailures();
        platform::ReleaseHeldLaunch();  // a test that failed while the accept loop was held
        if (server) {
            server->RequestShutdown();
            if (runner.joinable()) runner.join();
            server.reset();
        }
        SysClock::SetSourceForTesting(nullptr);
        platform::SetMemoryBudget(platform::kDefaultMemoryBudget);
    }

    void StartServer() {
        server = std::make_unique<HostServer>(options);
        ASSERT_TRUE(server->Listen());
        runner = std::thread([this] { server->Run(); });
    }

    std::unique_ptr<ProtoClient> Connect(const char* from = "127.0.0.1", int receiveBuffer = 0) {
        auto c = std::make_unique<ProtoClient>(server->BoundPort(), from, receiveBuffer);
        EXPECT_TRUE(c->Connected());
        return c;
    }

    // A client from `from` that is handshaken and gets its network information.
    void ExpectServed(const char* from) {
        SCOPED_TRACE(from);
        auto c = Connect(from);
        ASSERT_TRUE(c->Handshake());
        auto request = Make<JMSessionMessage>(851);
        request->echoId = 77;
        ASSERT_TRUE(c->Send(request));
        auto reply = c->Receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, 852);
        EXPECT_EQ(reply->echoId, 77);
    }

    // The connection is closed by the host without a handshake request.
    void ExpectRefused(ProtoClient& c) {
        EXPECT_TRUE(c.WaitClosed());
        EXPECT_EQ(c.Pending(), 0u);
    }

    bool SessionsBecome(std::size_t n) {
        return WaitUntil([&] { return server->SessionCount() == n; });
    }

    // Sends a network-information request and reads its reply.
    static bool Asks(ProtoClient& c) {
        auto reply = c.Send(Make<JMSessionMessage>(851)) ? c.Receive() : nullptr;
        return reply && reply->type == 852;
    }

    test::GlogCapture logs;
    ServerOptions options;
    std::unique_ptr<HostServer> server;
    std::thread runner;
};

// Every thread a session needs, refused once by the system: that session is refused with one
// line and its connection closed; the host goes on and the next client is served.
TEST_F(HostileClientsTest, SessionWhoseThreadCannotBeCreatedIsRefusedAlone) {
    struct Case {
        const char* thread;
        const char* line;
    };
    const Case cases[] = {
        {"session",
         "QXMediaPlaySession::Start: session of 127.0.0.1 cannot start: its thread cannot be "
         "created: Resource temporarily unavailable"},
        {"netcom SDK worker",
         "QXMediaPlaySession::Start: session of 127.0.0.1 cannot start: its netcom SDK worker did "
         "not start: its worker thread cannot be created: Resource temporarily unavailable"},
    };
    StartServer();
    auto steady = Connect(kOther);
    ASSERT_TRUE(steady->Handshake());
    // Answered once its start has ended: its own threads are made and cannot take the
    // refusals meant for the next session.
    ASSERT_TRUE(Asks(*steady));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        const std::size_t mark = logs.Size();
        platform::FailThreadLaunches(c.thread, 1);
        auto refused = Connect();
        EXPECT_TRUE(refused->WaitClosed());
        // At most the handshake request: it goes out as the connection is accepted, before
        // the session's thread (which makes the SDK's worker) is made.
        EXPECT_LE(refused->Pending(), 1u);
        EXPECT_EQ(logs.TextsStartingWithAny({"QXMediaPlaySession::Start:"}, mark),
                  std::vector<std::string>{c.line});
        ASSERT_TRUE(SessionsBecome(1));
        ExpectServed("127.0.0.1");
        ASSERT_TRUE(SessionsBecome(1));
    }
    // The session that was there all along still answers.
    ASSERT_TRUE(steady->Send(Make<JMSessionMessage>(851)));
    auto reply = steady->Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 852);
}

// Handshaken sessions that stay idle: one address gets its share of the slots, not all.
TEST_F(HostileClientsTest, OneAddressHoldsAtMostItsShareOfTheSessions) {
    options.maxSessions = 8;
    options.maxPerAddress = 3;
    StartServer();
    std::vector<std::unique_ptr<ProtoClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(Connect());
        ASSERT_TRUE(idle.back()->Handshake());
    }
    ASSERT_TRUE(SessionsBecome(3));
    auto extra = Connect();
    ExpectRefused(*extra);
    EXPECT_EQ(logs.Count("session limit of 3 per address reached: closing the connection from "
                         "127.0.0.1"),
              1u);
    ExpectServed(kOther);
    // A place of the address is free again once one of its sessions ends.
    idle.front()->Close();
    ASSERT_TRUE(SessionsBecome(2));
    ExpectServed("127.0.0.1");
}

// Clients that never answer the handshake, and reconnect as soon as they are dropped: the
// address holds at most its unanswered-handshake slots, other addresses get in.
TEST_F(HostileClientsTest, UnansweredHandshakesOfOneAddressAreBounded) {
    options.maxSessions = 8;
    options.maxHandshakingPerAddress = 2;
    StartServer();
    auto silent1 = Connect();
    auto silent2 = Connect();
    ASSERT_TRUE(silent1->Receive());  // their requests; never answered
    ASSERT_TRUE(silent2->Receive());
    for (int i = 0; i < 5; ++i) {  // the churn: each retry is closed at once
        auto retry = Connect();
        ExpectRefused(*retry);
    }
    EXPECT_EQ(logs.Count("limit of 2 unanswered handshakes per address reached: closing the "
                         "connection from 127.0.0.1"),
              5u);
    EXPECT_EQ(server->SessionCount(), 2u);
    ExpectServed(kOther);
    // Once one of them answers, the address may open another connection.
    ASSERT_TRUE(silent1->Send(Make<HandsharkRspMessage>(3)));
    ASSERT_TRUE(logs.WaitForText("QXMediaPlaySession::TryParse: handshark success:0.0.0.0"));
    auto served = Connect();
    EXPECT_TRUE(served->Handshake());
    EXPECT_TRUE(SessionsBecome(3));
}

// A full host: a client of an address below its fair share (the session limit over the
// addresses present) takes the place of the idlest session of an address above its share;
// an address at its share is refused as before.
TEST_F(HostileClientsTest, FullHostGivesTheIdlestPlaceOfAnOverShareAddressToANewcomer) {
    options.maxSessions = 4;
    options.maxPerAddress = 4;
    StartServer();
    std::vector<std::unique_ptr<ProtoClient>> a;
    for (int i = 0; i < 4; ++i) {
        a.push_back(Connect());
        ASSERT_TRUE(a.back()->Handshake());
    }
    ASSERT_TRUE(SessionsBecome(4));
    // A round trip each, the first one's before the others': the host has then read every
    // byte of the first before any later byte of the others, however late a session thread
    // ran (a handshake reply alone may still be unread when the next client asks).
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Asks(*a[i]));

    auto b1 = Connect(kOther);
    ASSERT_TRUE(b1->Handshake());
    EXPECT_TRUE(a[0]->WaitClosed());
    EXPECT_EQ(logs.CountContaining("host full (4 sessions): closing session 1 of 127.0.0.1, idle "
                                   "for "),
              1u);
    EXPECT_EQ(logs.CountContaining(" ms, whose address holds 4 sessions, over its fair share of "
                                   "2, for a connection from 127.0.0.2"),
              1u);
    ASSERT_TRUE(Asks(*b1));

    // The address that lost a place holds 3, over its share: it cannot take one back.
    auto again = Connect();
    ExpectRefused(*again);
    EXPECT_EQ(logs.Count("session limit of 4 reached: closing the connection from 127.0.0.1"), 1u);
    // The newcomer's address gets up to its share of 2, then is refused like anyone else.
    auto b2 = Connect(kOther);
    ASSERT_TRUE(b2->Handshake());
    ASSERT_TRUE(WaitUntil([&] { return server->Counters().evictedIdle == 2; }));
    auto b3 = Connect(kOther);
    ExpectRefused(*b3);
    int open = 0;
    for (int i = 1; i < 4; ++i) open += Asks(*a[i]);
    EXPECT_EQ(open, 2);
    const HostCounters c = server->Counters();
    EXPECT_EQ(c.sessions, 4u);
    EXPECT_EQ(c.sessionsTotal, 6u);
    EXPECT_EQ(c.refusedFull, 2u);
}

// A client that closes and reconnects at once, at its address's limit, is served: the
// session it left counts no more, whether or not the host has dropped it yet.
TEST_F(HostileClientsTest, ReconnectRightAfterACloseAtTheLimitIsServed) {
    options.maxPerAddress = 1;
    StartServer();
    auto c = Connect();
    ASSERT_TRUE(c->Handshake());
    for (int i = 0; i < 40; ++i) {
        c->Close();
        c = Connect();
        ASSERT_TRUE(c->Handshake()) << "reconnect " << i;
    }
    EXPECT_EQ(logs.CountContaining("per address reached"), 0u);
    EXPECT_EQ(server->Counters().refusedPerAddress, 0u);
}

// At the host-wide limit of unanswered handshakes, a newcomer takes the place of a
// connection from an address whose handshakes went unanswered lately; a client that is only
// slow to answer keeps its place, and a careless address cannot push out another.
TEST_F(HostileClientsTest, UnansweredHandshakesGiveWayToAddressesThatAnswer) {
    options.maxHandshaking = 2;
    const char* careless = "127.0.0.3";
    const char* slow = "127.0.0.4";
    const char* newcomer = "127.0.0.5";
    StartServer();
    {
        auto once = Connect(careless);  // leaves without answering: one strike
        ASSERT_TRUE(once->Receive());
    }
    ASSERT_TRUE(SessionsBecome(0));
    auto x1 = Connect(careless);
    ASSERT_TRUE(x1->Receive());
    auto y = Connect(slow);
    ASSERT_TRUE(y->Receive());
    ASSERT_TRUE(WaitUntil([&] { return server->Counters().handshaking == 2; }));

    auto z = Connect(newcomer);
    ASSERT_TRUE(z->Handshake());
    EXPECT_TRUE(x1->WaitClosed());
    EXPECT_EQ(logs.CountContaining("limit of 2 unanswered handshakes reached: closing session 2 of "
                                   "127.0.0.3, unanswered for "),
              1u);
    EXPECT_EQ(logs.CountContaining(" ms (1 recent unanswered handshakes from its address), for a "
                                   "connection from 127.0.0.5"),
              1u);
    ASSERT_TRUE(Asks(*z));

    // The careless address fills the free place; its next connection finds no one it may
    // push out (the slow client has no strikes, the careless one two).
    auto x2 = Connect(careless);
    ASSERT_TRUE(x2->Receive());
    auto x3 = Connect(careless);
    ExpectRefused(*x3);
    EXPECT_EQ(logs.Count("limit of 2 unanswered handshakes reached: closing the connection from "
                         "127.0.0.3"),
              1u);
    ASSERT_TRUE(y->Send(Make<HandsharkRspMessage>(3)));
    EXPECT_TRUE(Asks(*y));
    const HostCounters c = server->Counters();
    EXPECT_EQ(c.evictedHandshaking, 1u);
    EXPECT_EQ(c.refusedHandshaking, 1u);
}

// With no address marked by unanswered handshakes, a newcomer at the limit takes the place of
// the oldest connection that has not answered for the grace period, and of no younger one.
TEST_F(HostileClientsTest, OverdueHandshakeGivesWayToANewcomer) {
    options.maxHandshaking = 2;
    options.handshakeGraceMs = 300;
    StartServer();
    auto a = Connect("127.0.0.3");
    ASSERT_TRUE(a->Receive());
    auto b = Connect("127.0.0.4");
    ASSERT_TRUE(b->Receive());
    ASSERT_TRUE(WaitUntil([&] { return server->Counters().handshaking == 2; }));
    auto early = Connect("127.0.0.5");  // both are within their grace
    ExpectRefused(*early);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    auto late = Connect("127.0.0.6");
    ASSERT_TRUE(late->Handshake());
    EXPECT_TRUE(a->WaitClosed());
    EXPECT_EQ(logs.CountContaining("closing session 1 of 127.0.0.3, unanswered for "), 1u);
    ASSERT_TRUE(b->Send(Make<HandsharkRspMessage>(3)));
    EXPECT_TRUE(Asks(*b));
}

// A peer that takes none of its queued output for the limit is dropped; another address is
// served meanwhile.
TEST_F(HostileClientsTest, PeerThatTakesNoOutputIsDroppedAfterTheLimit) {
    options.stalledOutputMs = 300;
    StartServer();
    auto c = Connect("127.0.0.1", 4096);
    ASSERT_TRUE(c->Handshake());
    std::vector<std::shared_ptr<JMMessageHeader>> requests;
    for (int i = 0; i < 40; ++i) {
        auto request = Make<JMSessionMessage>(851);
        request->echoText = std::string(200 * 1024, 's');
        requests.push_back(request);
    }
    // On a slow machine the host may close the connection while the requests still go out.
    c->Send(requests);
    ASSERT_TRUE(
        logs.WaitForText("session 1 (127.0.0.1): its peer has taken none of its queued "
                         "output for 300 ms: closing the connection"));
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(server->Counters().droppedStalled, 1u);
    ExpectServed(kOther);
}

// A frame must arrive whole within the limit of its first byte: one that does so in pieces
// is answered, one that stays incomplete ends its connection.
TEST_F(HostileClientsTest, FrameIncompleteForTooLongEndsItsConnection) {
    options.partialFrameMs = 500;
    StartServer();
    auto c = Connect();
    ASSERT_TRUE(c->Handshake());
    auto request = Make<JMSessionMessage>(851);
    request->echoText = std::string(1000, 'p');
    std::shared_ptr<DataBuffer> frame = JMProtocolSdk::FrameToBuffer(request);
    ASSERT_TRUE(c->WriteAll(frame->Data(), 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c->WriteAll(frame->Data() + 40, frame->Size() - 40));
    auto reply = c->Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 852);

    ASSERT_TRUE(c->WriteAll(frame->Data(), frame->Size() - 1));  // all but its last byte
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(logs.Count("session 1 (127.0.0.1): an incomplete frame has been held for 500 ms: "
                         "closing the connection"),
              1u);
    EXPECT_EQ(server->Counters().droppedPartialFrame, 1u);
    ExpectServed(kOther);
}

// Input buffers count against the host's memory budget: a frame that would take the host
// over it ends its connection, while a client with small frames goes on.
TEST_F(HostileClientsTest, LargeFrameOverTheMemoryBudgetEndsItsConnection) {
    options.memoryBudget = 256 * 1024;
    StartServer();
    auto small = Connect(kOther);
    ASSERT_TRUE(small->Handshake());
    auto big = Connect();
    ASSERT_TRUE(big->Handshake());
    auto request = Make<JMSessionMessage>(851);
    request->echoText = std::string(1000 * 1000, 'b');
    std::shared_ptr<DataBuffer> frame = JMProtocolSdk::FrameToBuffer(request);
    big->WriteAll(frame->Data(), frame->Size() - 1);  // may fail once the host closes
    EXPECT_TRUE(big->WaitClosed());
    EXPECT_EQ(logs.CountContaining("TcpConnection::ProcessRead: the input buffer of 127.0.0.1 "
                                   "would hold "),
              1u);
    EXPECT_EQ(logs.CountContaining("over the process-wide limit of 262144; connection lost"), 1u);
    EXPECT_TRUE(Asks(*small));
    // Gone with its connection: what is left is the small client's buffer.
    EXPECT_TRUE(WaitUntil([&] { return server->Counters().memoryInUse <= 64 * 1024; }))
        << server->Counters().memoryInUse;
}

// A client that sends its requests, half-closes its side and then reads gets every reply.
TEST_F(HostileClientsTest, HalfClosedPeerGetsEveryReply) {
    StartServer();
    auto c = Connect("127.0.0.1", 64 * 1024);
    ASSERT_TRUE(c->Handshake());
    constexpr int kRequests = 40;
    const std::string text(200 * 1024, 'e');
    std::vector<std::shared_ptr<JMMessageHeader>> requests;
    for (int i = 0; i < kRequests; ++i) {
        auto request = Make<JMSessionMessage>(851);
        request->echoId = i;
        request->echoText = text;
        requests.push_back(request);
    }
    // Nothing is read until the host has seen the FIN: the replies wait in its queue.
    ASSERT_TRUE(c->Send(requests));
    c->ShutdownWrite();
    ASSERT_TRUE(logs.WaitFor([](const test::GlogCapture::Lines& lines) {
        for (const auto& l : lines)
            if (l.text.rfind("TcpConnection::ProcessRead: ", 0) == 0 &&
                l.text.find("127.0.0.1") != std::string::npos)
                return true;
        return false;
    }));
    int received = 0;
    while (auto reply = c->Receive()) {
        EXPECT_EQ(reply->type, 852);
        EXPECT_EQ(reply->echoId, received);
        EXPECT_EQ(reply->echoText.size(), text.size());
        ++received;
    }
    EXPECT_EQ(received, kRequests);
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(SessionsBecome(0));
    EXPECT_EQ(logs.Count("TcpConnection::ProcessRead: connection closed by 127.0.0.1"), 1u);
    ExpectServed(kOther);
}

// Connections that are queued together all get their handshake requests before the first of
// their sessions' threads is made: making a thread (and the set-up it begins) would hold up
// every later request of a burst.
TEST_F(HostileClientsTest, QueuedConnectionsGetTheirRequestsBeforeAnySessionThreadIsMade) {
    server = std::make_unique<HostServer>(options);
    ASSERT_TRUE(server->Listen());  // not accepting yet: the three wait in the backlog
    std::vector<std::unique_ptr<ProtoClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(Connect());
    // The accept loop is held inside the first session thread's launch.
    platform::HoldNextLaunch("session");
    runner = std::thread([this] { server->Run(); });
    ASSERT_TRUE(platform::WaitLaunchHeld(10000));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        auto request = clients[i]->Receive(std::chrono::milliseconds(2000));
        ASSERT_TRUE(request);
        EXPECT_EQ(request->type, 1);
    }
    platform::ReleaseHeldLaunch();
    // Each session then runs: it takes the reply and answers.
    for (auto& c : clients) {
        auto reply = Make<HandsharkRspMessage>(3);
        ASSERT_TRUE(c->Send(reply));
        ASSERT_TRUE(c->Send(Make<JMSessionMessage>(851)));
        auto answer = c->Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, 852);
    }
    EXPECT_TRUE(WaitUntil([&] { return server->Counters().handshaking == 0; }));
}

// The listen backlog is the system's largest: a burst of 200 connections completes its TCP
// handshakes at once, even before the host accepts any of them.
TEST_F(HostileClientsTest, BurstOfConnectionsFitsTheBacklog) {
    int somaxconn = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%d", &somaxconn) != 1) somaxconn = 0;
        std::fclose(f);
    }
    if (somaxconn < 256) GTEST_SKIP() << "net.core.somaxconn is " << somaxconn;
    server = std::make_unique<HostServer>(options);
    ASSERT_TRUE(server->Listen());  // not accepting: only the backlog holds the connections
    constexpr int kBurst = 200;
    std::vector<int> fds;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server->BoundPort()));
    for (int i = 0; i < kBurst; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fds.push_back(fd);
    }
    // A connection beyond the backlog would wait for a SYN retransmit, a second or more.
    int established = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) == 1 &&
            (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP)))
            ++established;
    }
    EXPECT_EQ(established, kBurst);
    // Once accepting, the address gets its unanswered-handshake share; the rest are closed.
    runner = std::thread([this] { server->Run(); });
    EXPECT_TRUE(WaitUntil([&] {
        return logs.CountContaining("unanswered handshakes per address reached") ==
               static_cast<std::size_t>(kBurst - options.maxHandshakingPerAddress);
    }));
    EXPECT_EQ(server->SessionCount(), static_cast<std::size_t>(options.maxHandshakingPerAddress));
    for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace qxhost
