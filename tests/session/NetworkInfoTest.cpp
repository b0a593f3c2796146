// The network-information reply (852) on the simulated system.
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::Make;

namespace {

class NetworkInfoTest : public test::SessionTest {};

TEST_F(NetworkInfoTest, NoNetworkGivesAnEmptyReplyThatCopiesTheRequest) {
    Start();
    ASSERT_TRUE(session->GetNetworkInfos().empty());
    auto request = Make<JMSessionMessage>(kTypeNetworkInfoRequest);
    request->echoId = 7;
    request->echoText = "abc";
    request->note = "not copied";
    ASSERT_TRUE(client->Send(request));

    auto reply = client->ReceiveAs<MirrorResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kTypeNetworkInfoResponse);
    EXPECT_EQ(reply->echoId, 7);
    EXPECT_EQ(reply->echoText, "abc");
    EXPECT_EQ(reply->note, "");
    EXPECT_EQ(reply->result, -100);
    EXPECT_EQ(reply->resultText, "network info empty");
    EXPECT_TRUE(reply->networks.empty());
    // Logged once it was handed to the connection, so possibly after the client has it.
    EXPECT_TRUE(logs.WaitForText("FrameLogger::LogSendedFrame: \nSend <127.0.0.1>(852)"));
}

TEST_F(NetworkInfoTest, EmptyRequestPointerGivesZeroAndAnEmptyText) {
    Start();
    session->SendNetworkInfos(nullptr);
    auto reply = client->ReceiveAs<MirrorResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->echoId, 0);
    EXPECT_EQ(reply->echoText, "");
    EXPECT_EQ(reply->result, -100);
}

TEST_F(NetworkInfoTest, RequestOfAnyClassIsAnswered) {
    Start();
    auto request = Make<JMMessageHeader>(kTypeHandsharkReq);
    request->echoId = -3;
    request->echoText = "x";
    session->SendNetworkInfos(request);
    auto reply = client->ReceiveAs<MirrorResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->echoId, -3);
    EXPECT_EQ(reply->echoText, "x");
}

}  // namespace
