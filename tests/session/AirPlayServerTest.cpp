// The AirPlay server's answers, through a real session.
#include "airplay/QXMediaAirPlayServer.h"
#include "session/QXSingleton.h"
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::Make;

namespace {

using AirPlay = QX::Singleton<QXMediaAirPlayServer>;

// A second session of the same peer address (127.0.0.1) beside the fixture's own.
struct SecondSession {
    explicit SecondSession(bool handshake = true) {
        test::LoopbackPair pair = test::MakeLoopbackPair();
        unsigned int socket = static_cast<unsigned int>(pair.hostFd);
        session = std::make_shared<QXMediaPlaySession>(&host, socket, pair.addr);
        client = std::make_unique<test::WireClient>(pair.clientFd);
        session->Start();
        if (handshake) session->SendHandshark("QXDisplay", "1");
    }
    ~SecondSession() {
        if (session) session->Stop();
    }
    test::RecordingHost host;
    std::shared_ptr<QXMediaPlaySession> session;
    std::unique_ptr<test::WireClient> client;
};

class AirPlayServerTest : public test::SessionTest {
protected:
    void SetUp() override {
        AirPlay::ReleaseInstance();
        SessionTest::SetUp();
    }
    void StartRegistered() {
        Start();
        session->SendHandshark("QXDisplay", "1");
        ASSERT_TRUE(client->ReceiveAs<HandsharkReqMessage>());
    }
};

TEST_F(AirPlayServerTest, RequestIsAnsweredAndReleaseEndsTheFunction) {
    StartRegistered();
    auto request = Make<JMSessionMessage>(kTypeAirplayRequest);
    request->echoId = 3;
    request->echoText = "ap";
    ASSERT_TRUE(client->Send(request));
    auto reply = client->ReceiveAs<AirplayResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kTypeAirplayResponse);
    EXPECT_EQ(reply->result, 1);
    EXPECT_EQ(reply->resultText, "airplay ready");
    EXPECT_EQ(reply->port, QXMediaAirPlayServer::kAirplayPort);
    EXPECT_EQ(reply->echoId, 3);
    EXPECT_EQ(reply->echoText, "ap");
    EXPECT_EQ(reply->networks.size(), session->GetNetworkInfos().size());
    EXPECT_TRUE(AirPlay::GetInstance()->IsActive("127.0.0.1"));

    session->CloseService(3);
    auto status = client->ReceiveAs<AirplayStatusMessage>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->type, kTypeAirplayStatus);
    EXPECT_EQ(status->status, 0);
    EXPECT_EQ(status->detail, "airplay released");
    EXPECT_FALSE(AirPlay::GetInstance()->IsActive("127.0.0.1"));

    // A release of a function that is not on sends nothing; a stop request is answered.
    session->CloseService(3);
    ASSERT_TRUE(Pass());
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeAirplayStop)));
    status = client->ReceiveAs<AirplayStatusMessage>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->detail, "airplay stopped");
}

TEST_F(AirPlayServerTest, ClientNoticesAreNotAnswered) {
    StartRegistered();
    ASSERT_TRUE(client->Send({Make<AirplayResponseMessage>(kTypeAirplayResponse),
                              Make<AirplayStatusMessage>(kTypeAirplayStatus)}));
    ASSERT_TRUE(logs.WaitForText("QXMediaAirPlayServer::TryParse: 127.0.0.1 type 833"));
    EXPECT_EQ(client->Receive(std::chrono::milliseconds(200)), nullptr);
}

TEST_F(AirPlayServerTest, MessageFromAPeerWithoutARegisteredSessionIsDropped) {
    Start();  // no handshake: not registered
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeAirplayRequest)));
    ASSERT_TRUE(logs.WaitForText(
        "QXMediaAirPlayServer::TryParse: no session registered for 127.0.0.1, message dropped"));
    EXPECT_EQ(client->Receive(std::chrono::milliseconds(200)), nullptr);
    EXPECT_FALSE(AirPlay::GetInstance()->IsActive("127.0.0.1"));
}

TEST_F(AirPlayServerTest, EndedSessionsLeaveTheTable) {
    StartRegistered();
    QXMediaAirPlayServer* server = AirPlay::GetInstance();
    EXPECT_EQ(server->SessionCount(), 1u);
    session->Stop();
    session.reset();
    EXPECT_EQ(server->SessionCount(), 0u);
    server->TryParse("127.0.0.1",
                     Make<JMSessionMessage>(kTypeAirplayRequest));  // no crash, no send
    EXPECT_EQ(logs.Count("QXMediaAirPlayServer::TryParse: no session registered for 127.0.0.1, "
                         "message dropped"),
              1u);
}

// Clients that share an address share AirPlay: the server is told only the address, so it
// answers the newest running session of it. A session that ends is answered no more, and
// its AirPlay state ends with it.
TEST_F(AirPlayServerTest, SessionsOfOneAddressAreAnsweredNewestRunningFirst) {
    StartRegistered();
    auto second = std::make_unique<SecondSession>();
    ASSERT_TRUE(second->client->ReceiveAs<HandsharkReqMessage>());

    auto request = Make<JMSessionMessage>(kTypeAirplayRequest);
    request->echoId = 1;
    ASSERT_TRUE(client->Send(request));
    auto reply = second->client->ReceiveAs<AirplayResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->echoId, 1);

    // The newer session's client goes: its thread ends, and the older session is answered.
    second->client->Close();
    ASSERT_TRUE(logs.WaitForText(kStop));
    EXPECT_FALSE(AirPlay::GetInstance()->IsActive("127.0.0.1"));  // its state went with it
    request->echoId = 2;
    ASSERT_TRUE(client->Send(request));
    reply = client->ReceiveAs<AirplayResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->echoId, 2);
    EXPECT_TRUE(AirPlay::GetInstance()->IsActive("127.0.0.1"));
    second.reset();

    // A session that registers after this one ended inherits nothing: its release of
    // AirPlay has nothing to end and sends nothing.
    client->Close();
    ASSERT_TRUE(logs.WaitForText(kStop, 2));
    EXPECT_FALSE(AirPlay::GetInstance()->IsActive("127.0.0.1"));
    SecondSession third;
    ASSERT_TRUE(third.client->ReceiveAs<HandsharkReqMessage>());
    third.session->CloseService(3);
    ASSERT_TRUE(logs.WaitForText("QXMediaAirPlayServer::Release: 127.0.0.1"));
    EXPECT_EQ(third.client->Receive(std::chrono::milliseconds(200)), nullptr);
}

// A session is registered only once its handshake request is out, so no answer meant for
// another client of its address can reach it before that request.
TEST_F(AirPlayServerTest, SessionIsRegisteredAfterItsHandshakeRequestWentOut) {
    StartRegistered();
    const auto texts =
        logs.TextsStartingWithAny({"FrameLogger::LogSendedFrame: \nSend <127.0.0.1>(1)",
                                   "QXMediaAirPlayServer::RegisterSession:"});
    EXPECT_EQ(texts,
              (std::vector<std::string>{"FrameLogger::LogSendedFrame: \nSend <127.0.0.1>(1)",
                                        "QXMediaAirPlayServer::RegisterSession: 127.0.0.1"}));
}

// The host sends the handshake of a session whose client has already gone: that session
// is not registered, and the running session of its address goes on being answered.
TEST_F(AirPlayServerTest, SessionThatEndedBeforeItsHandshakeIsNotRegistered) {
    StartRegistered();
    SecondSession ended(/*handshake=*/false);
    ended.client->Close();
    ASSERT_TRUE(logs.WaitForText(kStop));
    ended.session->SendHandshark("QXDisplay", "1");
    EXPECT_EQ(logs.Count("QXMediaPlaySession::SendHandshark: session of 127.0.0.1 has ended; "
                         "not registered for AirPlay"),
              1u);

    auto request = Make<JMSessionMessage>(kTypeAirplayRequest);
    request->echoId = 5;
    ASSERT_TRUE(client->Send(request));
    auto reply = client->ReceiveAs<AirplayResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->echoId, 5);
}

// A session stopped by the host, and kept: the server sees from the session itself that
// it no longer runs, and answers the older running session of the address.
TEST_F(AirPlayServerTest, StoppedSessionThatTheHostKeepsIsAnsweredNoMore) {
    StartRegistered();
    SecondSession stopped;
    ASSERT_TRUE(stopped.client->ReceiveAs<HandsharkReqMessage>());
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeAirplayRequest)));
    ASSERT_TRUE(stopped.client->ReceiveAs<AirplayResponseMessage>());
    EXPECT_TRUE(AirPlay::GetInstance()->IsActive("127.0.0.1"));

    stopped.session->Stop();
    EXPECT_FALSE(AirPlay::GetInstance()->IsActive("127.0.0.1"));  // its state ended with it
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeAirplayRequest)));
    ASSERT_TRUE(client->ReceiveAs<AirplayResponseMessage>());
}

// The host has released the server at shut-down; a session that ends afterwards makes no
// new one, which nobody would release.
TEST_F(AirPlayServerTest, SessionEndingAfterTheServerWasReleasedMakesNoNewServer) {
    StartRegistered();
    AirPlay::ReleaseInstance();
    const int made = QXMediaAirPlayServer::ConstructedCount();
    client->Close();
    ASSERT_TRUE(logs.WaitForText(kStop));
    session->Stop();
    session.reset();
    EXPECT_EQ(QXMediaAirPlayServer::ConstructedCount(), made);
}

}  // namespace
