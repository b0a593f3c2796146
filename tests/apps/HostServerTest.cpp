// The host's server in this process, on the simulated system, with mobile clients over
// loopback TCP: the session limit, sessions that end being dropped by the host's own thread,
// the stream-play client hand-over, and shutdown.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/AppsTestSupport.h"
#include "common/GlogCapture.h"
#include "host/HostServer.h"
#include "message/JMMessage.h"
#include "platform/System.h"
#include "platform/sim/SimHid.h"
#include "platform/sim/SimNetwork.h"
#include "streamplay/QXMediaStreamPlayService.h"
#include "utils/SysClock.h"

namespace qxhost {
namespace {

using namespace JM_Message;
using appstest::kWait;
using appstest::Make;
using appstest::ProtoClient;
using appstest::WaitUntil;

class HostServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        platform::sim::SimNetwork::Reset();
        platform::sim::SimHid::Reset();
    }

    void TearDown() override { StopServer(); }

    void StartServer(int maxSessions = 64) {
        ServerOptions options;
        options.listenAddress = "127.0.0.1";
        options.port = 0;
        options.maxSessions = maxSessions;
        options.handshakeName = "test-host";
        options.handshakeVersion = "9.8.7";
        server = std::make_unique<HostServer>(options);
        ASSERT_TRUE(server->Listen());
        ASSERT_GT(server->BoundPort(), 0);
        runner = std::thread([this] { runResult = server->Run(); });
    }

    void StopServer() {
        if (!server) return;
        server->RequestShutdown();
        if (runner.joinable()) runner.join();
        server.reset();
    }

    std::unique_ptr<ProtoClient> Connect() {
        auto c = std::make_unique<ProtoClient>(server->BoundPort());
        EXPECT_TRUE(c->Connected());
        return c;
    }

    bool SessionsBecome(std::size_t n) {
        return WaitUntil([&] { return server->SessionCount() == n; });
    }

    test::GlogCapture logs;
    std::unique_ptr<HostServer> server;
    std::thread runner;
    int runResult = -1;
};

TEST_F(HostServerTest, SendsItsHandshakeTextsToEachConnection) {
    StartServer();
    auto client = Connect();
    auto request = std::dynamic_pointer_cast<HandsharkReqMessage>(client->Receive());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 1);
    EXPECT_EQ(request->serverName, "test-host");
    EXPECT_EQ(request->serverVersion, "9.8.7");
    EXPECT_TRUE(SessionsBecome(1));
}

TEST_F(HostServerTest, ConnectionOverTheLimitIsClosedAtOnce) {
    StartServer(2);
    auto a = Connect();
    auto b = Connect();
    ASSERT_TRUE(a->Handshake());
    ASSERT_TRUE(b->Handshake());
    ASSERT_TRUE(SessionsBecome(2));

    const auto before = std::chrono::steady_clock::now();
    auto extra = Connect();
    ASSERT_TRUE(extra->WaitClosed());
    // Closed without a session: no handshake request, and long before a handshake timeout.
    EXPECT_EQ(extra->Pending(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    EXPECT_EQ(logs.Count("session limit of 2 reached: closing the connection from 127.0.0.1"), 1u);
    EXPECT_EQ(server->SessionCount(), 2u);

    // The two sessions are unharmed, and once one ends its place is free again.
    a->Send(Make<JMSessionMessage>(851));
    auto reply = a->Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 852);
    b->Close();
    ASSERT_TRUE(SessionsBecome(1));
    auto next = Connect();
    EXPECT_TRUE(next->Handshake());
    EXPECT_TRUE(SessionsBecome(2));
}

TEST_F(HostServerTest, SessionWhoseClientDisconnectsIsDropped) {
    StartServer();
    auto client = Connect();
    ASSERT_TRUE(client->Handshake());
    ASSERT_TRUE(SessionsBecome(1));
    client->Close();
    EXPECT_TRUE(SessionsBecome(0));
    EXPECT_TRUE(logs.WaitFor([](const test::GlogCapture::Lines& lines) {
        for (const auto& l : lines)
            if (l.text.find("ends: the connection is lost") != std::string::npos) return true;
        return false;
    }));
    EXPECT_EQ(logs.CountContaining("OnSessionDisconnected"), 1u);
}

TEST_F(HostServerTest, SessionThatAnnouncesTheAppExitIsDroppedAndClosed) {
    StartServer();
    auto client = Connect();
    ASSERT_TRUE(client->Handshake());
    ASSERT_TRUE(SessionsBecome(1));
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(841)));
    client->Send(Make<JMSessionMessage>(851));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(SessionsBecome(0));
    // Nothing was answered after the exit notice.
    while (auto m = client->Receive(std::chrono::milliseconds(0))) EXPECT_NE(m->type, 852);
    EXPECT_EQ(logs.CountContaining("OnSessionExit"), 1u);
}

// The 3000 ms deadline is driven through the session's clock, not waited for.
TEST_F(HostServerTest, SessionWhoseHandshakeTimesOutIsDropped) {
    static std::atomic<long long> now{5000000};
    SysClock::SetSourceForTesting([] { return now.load(); });
    StartServer();
    auto client = Connect();
    ASSERT_TRUE(client->Receive());  // the request; the reply never goes out
    ASSERT_TRUE(SessionsBecome(1));
    // The send time is taken just after the request went out: keep moving the clock past
    // the deadline until the session notices.
    EXPECT_TRUE(WaitUntil([&] {
        now += 3001;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return server->SessionCount() == 0;
    }));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(logs.CountContaining("OnSessionExit"), 1u);
    StopServer();
    SysClock::SetSourceForTesting(nullptr);
}

TEST_F(HostServerTest, StreamPlayClientIsRegisteredOnCreateAndUnregisteredOnRelease) {
    StartServer();
    auto client = Connect();
    ASSERT_TRUE(client->Handshake());
    auto resolution = Make<ScreenReslutionMessage>(801);
    resolution->width = 1920;
    resolution->height = 1080;
    ASSERT_TRUE(client->Send(resolution));
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));

    // The function's own request is answered "ready" only when the host gave it a client.
    auto request = Make<JMSessionMessage>(803);
    request->echoId = 31;
    ASSERT_TRUE(client->Send(request));
    auto answer = std::dynamic_pointer_cast<JMResponseMessage>(client->Receive());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, 804);
    EXPECT_EQ(answer->echoId, 31);
    EXPECT_EQ(answer->result, 1);

    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(853)));
    EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    EXPECT_EQ(logs.CountContaining("OnCreateClient for function 4"), 1u);
    EXPECT_EQ(logs.CountContaining("OnReleaseClient for function 0"), 1u);
    EXPECT_EQ(logs.CountContaining("client got message type 801"), 1u);
    EXPECT_EQ(server->SessionCount(), 1u);  // closing the functions leaves the session
}

TEST_F(HostServerTest, RequestShutdownStopsEverySession) {
    StartServer();
    std::vector<std::unique_ptr<ProtoClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Connect());
        ASSERT_TRUE(clients.back()->Handshake());
    }
    clients[0]->Send(Make<ScreenReslutionMessage>(801));
    ASSERT_TRUE(SessionsBecome(3));
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));

    server->RequestShutdown();
    runner.join();
    EXPECT_EQ(runResult, 0);
    EXPECT_EQ(server->SessionCount(), 0u);
    EXPECT_EQ(server->ClientCount(), 0u);
    for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(logs.Count("shutting down: stopping 3 session(s)"), 1u);
}

TEST_F(HostServerTest, ShutdownRequestedBeforeRunStillReturns) {
    ServerOptions options;
    options.listenAddress = "127.0.0.1";
    options.port = 0;
    HostServer early(options);
    ASSERT_TRUE(early.Listen());
    early.RequestShutdown();
    EXPECT_EQ(early.Run(), 0);
}

#ifndef _WIN32
// The process's descriptor table as the kernel reports it: the descriptors it holds room for.
long DescriptorTableSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

// The table is grown when the host is made, and again when a reload raises the session
// limit, so that no accept of a burst waits for the kernel to grow it.
TEST_F(HostServerTest, DescriptorTableHoldsTheSessionsFromTheStart) {
    const long before = DescriptorTableSize();
    if (before <= 0) GTEST_SKIP() << "no FDSize in /proc/self/status";
    const int sessions = static_cast<int>(before);  // three descriptors each: more than there is
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 64u + 6u * sessions)
        GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " too low";
    ServerOptions options;
    options.listenAddress = "127.0.0.1";
    options.port = 0;
    options.maxSessions = sessions;
    HostServer host(options);
    EXPECT_GE(DescriptorTableSize(), 64 + 3L * sessions);
    ServerOptions raised = options;
    raised.maxSessions = 2 * sessions;
    host.SetLimits(raised);
    EXPECT_GE(DescriptorTableSize(), 64 + 6L * sessions);
}
#endif

TEST_F(HostServerTest, UnusableAddressIsRefused) {
    ServerOptions options;
    options.listenAddress = "not-an-address";
    options.port = 0;
    HostServer bad(options);
    EXPECT_FALSE(bad.Listen());

    // A port taken by another listener.
    StartServer();
    options.listenAddress = "127.0.0.1";
    options.port = server->BoundPort();
    HostServer second(options);
    EXPECT_FALSE(second.Listen());
}

// The callbacks' client table on its own: a function that asks again replaces its client,
// a release naming a function drops only its client, a release by type drops that type's.
TEST_F(HostServerTest, ClientTableMatchesReleasesToFunctions) {
    HostServer host(ServerOptions{});
    SessionCallbacks callbacks(host, 1, "127.0.0.1");
    auto four = std::make_shared<QXMediaStreamPlayService>(4, std::weak_ptr<IQXMediaPlaySession>());
    auto five = std::make_shared<QXMediaStreamPlayService>(5, std::weak_ptr<IQXMediaPlaySession>());
    auto info = [](int type, const std::shared_ptr<IQXFuncBase>& func) {
        FuncClientInfo i;
        i.funcType = type;
        i.func = func;
        return i;
    };

    callbacks.OnCreateClient(info(4, four));
    callbacks.OnCreateClient(info(4, four));
    callbacks.OnCreateClient(info(5, five));
    EXPECT_EQ(callbacks.ClientCount(), 2u);
    EXPECT_TRUE(four->HasClient());
    EXPECT_TRUE(five->HasClient());
    callbacks.OnCreateClient(info(3, nullptr));  // not a stream-play function: no client
    EXPECT_EQ(callbacks.ClientCount(), 2u);

    callbacks.OnReleaseClient(info(0, five));  // names the function: its type does not matter
    EXPECT_FALSE(five->HasClient());
    EXPECT_TRUE(four->HasClient());
    EXPECT_EQ(callbacks.ClientCount(), 1u);

    callbacks.OnCreateClient(info(5, five));
    callbacks.OnReleaseClient(info(5, nullptr));  // by type
    EXPECT_FALSE(five->HasClient());
    EXPECT_TRUE(four->HasClient());
    callbacks.OnReleaseClient(info(3, nullptr));
    EXPECT_TRUE(four->HasClient());

    callbacks.OnCreateClient(info(5, five));
    callbacks.OnReleaseClient(info(0, nullptr));  // every function
    EXPECT_FALSE(four->HasClient());
    EXPECT_FALSE(five->HasClient());
    EXPECT_EQ(callbacks.ClientCount(), 0u);

    // A function that is gone by the time of the release is dropped from the table too.
    auto gone = std::make_shared<QXMediaStreamPlayService>(4, std::weak_ptr<IQXMediaPlaySession>());
    callbacks.OnCreateClient(info(4, gone));
    gone.reset();
    callbacks.OnReleaseClient(info(4, nullptr));
    EXPECT_EQ(callbacks.ClientCount(), 0u);
}

}  // namespace
}  // namespace qxhost
