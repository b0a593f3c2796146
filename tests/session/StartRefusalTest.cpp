// A session that cannot get what it needs to run refuses to start, with one line saying
// why, and runs nothing: the host then drops it, which closes the connection.
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <new>
#include <thread>

#include "message/JMMessageType.h"
#include "netcom/QXNetcomService.h"
#include "platform/ThreadLaunch.h"
#include "platform/sim/SimKernel.h"
#include "session/SessionHarness.h"
#include "utils/PosixSockets.h"

namespace {

constexpr const char* kRefusal = "QXMediaPlaySession::Start: session of 127.0.0.1 cannot start: ";

class StartRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        platform::sim::SimNetwork::Reset();
        pair = test::MakeLoopbackPair();
    }
    void TearDown() override {
        platform::ResetThreadLaunchFailures();
        platform::sim::SimNetwork::SetCallHook(nullptr);
        if (session) session->Stop();
        session.reset();
        QXNetcomService::DestroyInstance();
        if (pair.clientFd >= 0) ::CloseSocket(pair.clientFd);
    }
    void Make() {
        unsigned int socket = static_cast<unsigned int>(pair.hostFd);
        session = std::make_shared<QXMediaPlaySession>(&host, socket, pair.addr);
    }
    // The client's end sees the connection close once the refused session is dropped.
    bool ClientSeesTheClose() {
        session.reset();
        char byte;
        return ::recv(pair.clientFd, &byte, 1, 0) == 0;
    }

    test::GlogCapture logs;
    test::RecordingHost host;
    test::LoopbackPair pair;
    std::shared_ptr<QXMediaPlaySession> session;
};

TEST_F(StartRefusalTest, ThreadsThatCannotBeCreated) {
    platform::FailThreadLaunches("session", 1);
    Make();
    std::size_t mark = logs.Size();
    EXPECT_FALSE(session->Start());
    EXPECT_FALSE(session->Working());
    EXPECT_EQ(logs.TextsStartingWithAny({"QXMediaPlaySession::"}, mark),
              std::vector<std::string>{std::string(kRefusal) +
                                       "its thread cannot be created: Resource temporarily "
                                       "unavailable"});
    EXPECT_TRUE(ClientSeesTheClose());
    ::CloseSocket(pair.clientFd);
    pair = test::MakeLoopbackPair();

    // The SDK's worker is made by the session thread, which then refuses the session the
    // same way: one line, the connection closed, and the host told that the session ends.
    platform::FailThreadLaunches("netcom SDK worker", 1);
    Make();
    mark = logs.Size();
    ASSERT_TRUE(session->Start());
    ASSERT_TRUE(host.WaitCount(test::HostEvent::SessionExit, test::RecordingHost::kAny, 1));
    session->Stop();
    EXPECT_EQ(logs.TextsStartingWithAny({"QXMediaPlaySession::"}, mark),
              std::vector<std::string>{std::string(kRefusal) +
                                       "its netcom SDK worker did not start: its worker thread "
                                       "cannot be created: Resource temporarily unavailable"});
    char byte;
    EXPECT_EQ(::recv(pair.clientFd, &byte, 1, 0), 0) << "closed with nothing sent";
    session.reset();
    ::CloseSocket(pair.clientFd);
    pair = test::MakeLoopbackPair();

    // With threads to be had again, a session starts as usual.
    Make();
    EXPECT_TRUE(session->Start());
    EXPECT_TRUE(logs.WaitForText("QXMediaPlaySession::WorkingFunc: Session thread start"));
}

// The connection's wake-up descriptor cannot be created: the descriptor limit of the
// process stands just above the ones already open.
TEST_F(StartRefusalTest, ConnectionWithoutItsWakeUpEvent) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no descriptor limit to make the wake-up socket fail with";
#else
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer's type checks open a pipe to probe memory; under the
    // descriptor limit they report false faults.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    const int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Make();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    const std::size_t mark = logs.Size();
    EXPECT_FALSE(session->Start());
    EXPECT_EQ(
        logs.TextsStartingWithAny({"QXMediaPlaySession::"}, mark),
        std::vector<std::string>{std::string(kRefusal) + "its connection has no wake-up event"});
    EXPECT_TRUE(ClientSeesTheClose());
#endif
}

// Memory runs out while the session builds its netcom SDK (here: inside the SDK's first
// enumeration). On the session thread: the session is refused with one line, its connection
// closed, the host told. A session driven without its thread builds the SDK on first need;
// there what may still reach it (the host's handshake, the AirPlay server asking for its
// networks, a request) finds no networks instead of the missing SDK.
TEST_F(StartRefusalTest, SessionWithoutItsNetcomSdk) {
    const std::thread::id self = std::this_thread::get_id();
    auto armed = std::make_shared<std::atomic<bool>>(true);
    platform::sim::SimNetwork::SetCallHook([self, armed](platform::net::NetCall) {
        if (std::this_thread::get_id() != self && armed->exchange(false)) throw std::bad_alloc();
    });
    Make();
    std::size_t mark = logs.Size();
    ASSERT_TRUE(session->Start());
    ASSERT_TRUE(host.WaitCount(test::HostEvent::SessionExit, test::RecordingHost::kAny, 1));
    session->Stop();
    EXPECT_FALSE(armed->load());
    EXPECT_EQ(logs.TextsStartingWithAny({"QXMediaPlaySession::"}, mark),
              std::vector<std::string>{std::string(kRefusal) +
                                       "its netcom SDK worker did not start: out of memory"});
    EXPECT_TRUE(session->GetNetworkInfos().empty());
    EXPECT_TRUE(ClientSeesTheClose());
    ::CloseSocket(pair.clientFd);
    pair = test::MakeLoopbackPair();

    armed->store(true);
    platform::sim::SimNetwork::SetCallHook([self, armed](platform::net::NetCall) {
        if (std::this_thread::get_id() == self && armed->exchange(false)) throw std::bad_alloc();
    });
    Make();
    mark = logs.Size();
    test::WireClient client(pair.clientFd);
    pair.clientFd = -1;  // the client closes it
    session->SendHandshark("QXDisplay", "1");
    EXPECT_TRUE(client.ReceiveAs<JM_Message::HandsharkReqMessage>());
    EXPECT_TRUE(session->GetNetworkInfos().empty());
    session->SendNetworkInfos(nullptr);
    auto reply = client.ReceiveAs<JM_Message::MirrorResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, -100);
    EXPECT_TRUE(reply->networks.empty());
    EXPECT_EQ(logs.TextsStartingWithAny({"QXMediaPlaySession::"}, mark),
              std::vector<std::string>{std::string(kRefusal) +
                                       "its netcom SDK worker did not start: out of memory"})
        << "tried once, not on every call";
}

// The SDK's worker cannot get its wake-up event: it runs all the same (pausing in short
// sleeps), so the session starts as usual. (The SDK is built on this thread, on first need,
// where the refusal can be arranged; the session thread then finds it.)
TEST_F(StartRefusalTest, SdkWithoutItsWakeUpEventStillStarts) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system's CreateEventW cannot be made to fail";
#else
    QXNetcomService::Instance();  // made first, so that the one event refused is the SDK's
    const int refused = platform::sim::SimKernel::RefusedEventCreations();
    platform::sim::SimKernel::FailEventCreationOnThisThread(1);
    Make();
    session->GetNetworkInfos();
    EXPECT_EQ(platform::sim::SimKernel::RefusedEventCreations(), refused + 1);
    EXPECT_TRUE(session->Start());
    EXPECT_TRUE(logs.WaitForText("QXMediaPlaySession::WorkingFunc: Session thread start"));
    EXPECT_EQ(logs.CountContaining("cannot start"), 0u);
#endif
}

}  // namespace
