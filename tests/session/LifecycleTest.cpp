// How the session thread ends: the host's Stop, a lost connection; a session without a host.
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::HostEvent;
using test::Make;

namespace {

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

}  // namespace
