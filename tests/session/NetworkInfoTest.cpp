// The network-information reply (852) on the simulated system.
#include "airplay/QXMediaAirPlayServer.h"
#include "common/SimNetworkWorld.h"
#include "session/QXSingleton.h"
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

// Two wired adapters on the simulated system, there before the session's SDK starts.
class NetworkInfoWithNetworksTest : public test::SessionTest {
protected:
    void PrepareSystem() override {
        platform::sim::SimNetwork::SetAdapters(
            {simnet::SimAdapter(2).Ip("192.168.10.20/24").Suffix("office.example"),
             simnet::SimAdapter(3).Ip("10.1.2.3/16").Suffix("lab.example")});
    }

    static void ExpectItems(const std::vector<JMNetworkItem>& items,
                            const std::list<NetworkInfo>& infos) {
        ASSERT_EQ(items.size(), infos.size());
        auto info = infos.begin();
        for (const JMNetworkItem& item : items) {
            EXPECT_EQ(item.type, info->type);
            EXPECT_EQ(item.ip, info->ip);
            EXPECT_EQ(item.name, info->name);
            ++info;
        }
    }
};

TEST_F(NetworkInfoWithNetworksTest, ReplyListsEveryNetworkInTheSdksOrder) {
    Start();
    const std::list<NetworkInfo> infos = session->GetNetworkInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos.front().ip, "192.168.10.20");
    EXPECT_EQ(infos.back().ip, "10.1.2.3");

    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeNetworkInfoRequest)));
    auto reply = client->ReceiveAs<MirrorResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, 1);
    EXPECT_EQ(reply->resultText, "get network info success");
    ExpectItems(reply->networks, infos);
    for (const JMNetworkItem& item : reply->networks) EXPECT_EQ(item.type, 0);
}

TEST_F(NetworkInfoWithNetworksTest, AirPlayReplyCarriesTheSameNetworks) {
    QX::Singleton<QXMediaAirPlayServer>::ReleaseInstance();
    Start();
    session->SendHandshark("QXDisplay", "1");
    ASSERT_TRUE(client->ReceiveAs<HandsharkReqMessage>());
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeAirplayRequest)));
    auto reply = client->ReceiveAs<AirplayResponseMessage>();
    ASSERT_TRUE(reply);
    ExpectItems(reply->networks, session->GetNetworkInfos());
    EXPECT_EQ(reply->networks.size(), 2u);
}

// A host's own session class shapes the networks it offers: the reply is built from
// GetNetworkInfos() as the session's class answers it.
class ShapedSession : public QXMediaPlaySession {
public:
    using QXMediaPlaySession::QXMediaPlaySession;
    std::list<NetworkInfo> GetNetworkInfos() override {
        NetworkInfo offered;
        offered.type = 1;
        offered.ip = "10.9.8.7";
        offered.name = "Shaped";
        return {offered};
    }
};

TEST_F(NetworkInfoWithNetworksTest, ReplyFollowsASubclassesGetNetworkInfos) {
    test::LoopbackPair pair = test::MakeLoopbackPair();
    unsigned int socket = static_cast<unsigned int>(pair.hostFd);
    auto shaped = std::make_shared<ShapedSession>(&host, socket, pair.addr);
    test::WireClient shapedClient(pair.clientFd);
    ASSERT_TRUE(shaped->Start());

    ASSERT_TRUE(shapedClient.Send(Make<JMSessionMessage>(kTypeNetworkInfoRequest)));
    auto reply = shapedClient.ReceiveAs<MirrorResponseMessage>();
    shaped->Stop();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, 1);
    ASSERT_EQ(reply->networks.size(), 1u);
    EXPECT_EQ(reply->networks[0].type, 1);
    EXPECT_EQ(reply->networks[0].ip, "10.9.8.7");
    EXPECT_EQ(reply->networks[0].name, "Shaped");
}

}  // namespace
