// How the session thread ends: the host's Stop, a lost connection, the host letting go
// while the thread routes; a session without a host.
#include <future>

#include "common/Wait.h"
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::HostEvent;
using test::Make;

namespace {

constexpr const char* kStopLine = "QXMediaPlaySession::WorkingFunc: Session thread stop";

class LifecycleTest : public test::SessionTest {};

TEST_F(LifecycleTest, StopFromTheHostMakesNoCallbackAndStillClosesTheSocket) {
    Start();
    session->Stop();
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(logs.Count(kStop), 1u);
    EXPECT_TRUE(host.Calls().empty());
}

// The thread waits without a time limit while idle: a session let go without Stop must
// not leave it waiting on descriptors that are closed under it.
TEST_F(LifecycleTest, SessionDestroyedWhileRunningStopsItsThreadFirst) {
    Start();
    session.reset();
    EXPECT_EQ(logs.Count("QXMediaPlaySession::~QXMediaPlaySession: destroyed while its thread "
                         "runs; stopping the thread first"),
              1u);
    EXPECT_EQ(logs.Count(kStop), 1u);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(host.Calls().empty());
}

// After a half-close the loop waits only for output: a client that never reads its
// replies must still be let go once the connection's drain time (five seconds) is over, not
// be waited for without end.
TEST_F(LifecycleTest, HalfClosedClientThatNeverReadsIsDroppedAfterFiveSeconds) {
    ASSERT_TRUE(client->ShrinkReceiveBuffer(64 * 1024));
    Start();
    auto big = Make<AirplayStatusMessage>(kTypeAirplayStatus);
    big->detail.assign(1000000, 'x');
    for (int i = 0; i < 8; ++i) session->SendProtocolFrame(big);  // more than the sockets hold
    client->ShutdownWrite();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.WaitCount(HostEvent::SessionDisconnected, test::RecordingHost::kAny, 1,
                               std::chrono::seconds(15)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_EQ(logs.CountContaining("were not taken within 5000 ms of the peer's close"), 1u);
}

TEST_F(LifecycleTest, PeerDisconnectTellsTheHostAndEndsTheThread) {
    Start();
    client->Close();
    ASSERT_TRUE(host.WaitCount(HostEvent::SessionDisconnected, test::RecordingHost::kAny, 1));
    ASSERT_TRUE(logs.WaitForText(kStop));
    EXPECT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(logs.Count(kStart), 1u);
}

TEST_F(LifecycleTest, StoppedThreadIsNotRunAgainByAnotherStop) {
    Start();
    client->Close();
    ASSERT_TRUE(logs.WaitForText(kStop));
    session->Stop();
    session->Stop();
    EXPECT_EQ(logs.Count(kStop), 1u);
    EXPECT_EQ(host.Count(HostEvent::SessionDisconnected), 1u);
}

// Without a host object every callback is skipped; the session still works and ends.
TEST(LifecycleWithoutHost, SessionWithoutAClientObjectRunsAndEnds) {
    ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
    test::GlogCapture logs;
    test::LoopbackPair pair = test::MakeLoopbackPair();
    unsigned int socket = static_cast<unsigned int>(pair.hostFd);
    auto session = std::make_shared<QXMediaPlaySession>(nullptr, socket, pair.addr);
    test::WireClient client(pair.clientFd);
    session->Start();

    ASSERT_TRUE(client.Send({Make<ScreenReslutionMessage>(kTypeStream4Resolution),
                             Make<JMSessionMessage>(kTypeCloseAllFunctions),
                             Make<JMSessionMessage>(kTypeAppExit)}));
    ASSERT_TRUE(logs.WaitForText("QXMediaStreamPlayService::Release: func 4"));
    client.Close();
    ASSERT_TRUE(logs.WaitForText("QXMediaPlaySession::WorkingFunc: Session thread stop"));
    session->Stop();
}

// A host whose stream-play client holds the session thread inside its first message until
// the host has let go of the session.
class HoldingHost : public IQXMediaPlayClient, public IQXMediaStreamPlayClient {
public:
    void OnSessionExit() override {}
    void OnSessionDisconnected() override {}
    void OnCreateClient(const FuncClientInfo& info) override {
        if (auto service = std::dynamic_pointer_cast<IQXMediaStreamPlayService>(info.func.lock()))
            service->RegisterClient(this);
    }
    void OnReleaseClient(const FuncClientInfo& info) override {
        if (auto service = std::dynamic_pointer_cast<IQXMediaStreamPlayService>(info.func.lock()))
            service->RegisterClient(nullptr);
    }
    void OnStreamPlayMessage(int, const std::shared_ptr<JMMessageHeader>&) override {
        if (held.exchange(true)) return;
        entered.set_value();
        released =
            qxtest::WaitUntil([this] { return session.expired(); }, std::chrono::seconds(10));
    }

    std::weak_ptr<QXMediaPlaySession> session;
    std::atomic<bool> held{false};
    std::promise<void> entered;
    std::atomic<bool> released{false};
};

// The host lets go of a running session without Stop while its thread is in the middle of
// a buffer: the destructor stops the thread, and the rest of the buffer (a message that
// would create a stream-play function for the session) is not routed.
TEST(LifecycleDroppedWhileRouting, RestOfTheBufferIsLeftAndTheSessionGoesQuietly) {
    ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
    test::GlogCapture logs;
    HoldingHost host;
    test::LoopbackPair pair = test::MakeLoopbackPair();
    unsigned int socket = static_cast<unsigned int>(pair.hostFd);
    auto session = std::make_shared<QXMediaPlaySession>(&host, socket, pair.addr);
    host.session = session;
    test::WireClient client(pair.clientFd);
    ASSERT_TRUE(session->Start());

    // One write, so one buffer: function 4's message, then function 5's.
    ASSERT_TRUE(client.Send({Make<ScreenReslutionMessage>(kTypeStream4Resolution),
                             Make<ScreenReslutionMessage>(kTypeStream5Resolution)}));
    ASSERT_EQ(host.entered.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    session.reset();  // joins the thread, which goes on once the session is no longer owned

    EXPECT_TRUE(host.released.load());
    EXPECT_EQ(logs.Count(kStopLine), 1u);
    EXPECT_EQ(logs.Count("QXMediaStreamPlayService::QXMediaStreamPlayService: func 5"), 0u);
    // Whether the thread saw the stop before the next message or only when it came to
    // create the function depends on timing; either way it says so.
    EXPECT_EQ(logs.CountContaining("QXMediaPlaySession::TryParse: session of 127.0.0.1 is "), 1u);
    EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
