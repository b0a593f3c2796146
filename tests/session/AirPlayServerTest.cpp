// The AirPlay server's answers, through a real session.
#include "airplay/QXMediaAirPlayServer.h"
#include "session/QXSingleton.h"
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::Make;

namespace {

using AirPlay = QX::Singleton<QXMediaAirPlayServer>;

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

}  // namespace
