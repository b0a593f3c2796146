// Frame dispatch: received bytes become logged, routed messages; app exit; silent drops.
#include <climits>
#include <thread>

#include "airplay/QXMediaAirPlayServer.h"
#include "session/QXSingleton.h"
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::HostEvent;
using test::Make;

namespace {

class DispatchTest : public test::SessionTest {};

const std::vector<std::string> kRoutingPrefixes = {
    "FrameLogger::LogReceivedFrame:", "QXMediaPlaySession::", "QXMediaStreamPlayService::",
    "QXMediaAirPlayServer::TryParse:"};

std::string Recv(const std::string& ip, int type) {
    return "FrameLogger::LogReceivedFrame: \nRecv <" + ip + ">(" + std::to_string(type) + ")";
}

TEST_F(DispatchTest, ThreeFramesInOneBufferAreLoggedAndRoutedAlternatelyInOrder) {
    Start();
    const std::string ip = session->IP();
    EXPECT_EQ(ip, "127.0.0.1");

    auto sent = Make<SendResponseMessage>(kTypeSendResponse);
    sent->sendResult = 5;
    auto hello = Make<HandsharkRspMessage>(kTypeHandsharkRsp);
    hello->major = 1;
    hello->minor = 2;
    hello->patch = 3;
    hello->build = 4;
    auto stream = Make<ScreenReslutionMessage>(kTypeStream4Resolution);
    ASSERT_TRUE(client->Send({sent, hello, stream}));

    const std::string streamLine = "QXMediaStreamPlayService::TryParse: func 4 type 801";
    ASSERT_TRUE(logs.WaitForText(streamLine));
    std::vector<std::string> lines = logs.TextsStartingWithAny(kRoutingPrefixes);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) {
                                   return l.rfind("QXMediaPlaySession::WorkingFunc", 0) == 0 ||
                                          l.rfind(
                                              "QXMediaStreamPlayService::QXMediaStreamPlayService",
                                              0) == 0;
                               }),
                lines.end());
    const std::vector<std::string> expected = {
        Recv(ip, 20),  "QXMediaPlaySession::TryParse: Message send ret:5",
        Recv(ip, 3),   "QXMediaPlaySession::TryParse: handshark success:1.2.3.4",
        Recv(ip, 801), streamLine,
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(DispatchTest, CodesWithoutARouteAreDroppedSilently) {
    // 821 and 822 have a route, but only to stream-play services that exist; none does yet.
    const int codes[] = {0,   -1,  -5000, INT_MIN, 2,   4,      19,     21,  805,
                         810, 815, 820,   821,     822, 823,    830,    835, 840,
                         842, 850, 852,   854,     900, 100000, INT_MAX};
    QX::Singleton<QXMediaAirPlayServer>::ReleaseInstance();
    const int serversBefore = QXMediaAirPlayServer::ConstructedCount();
    Start();
    const std::size_t mark = logs.Size();

    std::vector<std::shared_ptr<JMMessageHeader>> frames;
    for (int code : codes) frames.push_back(Make<JMMessageHeader>(code));
    ASSERT_TRUE(client->Send(frames));
    // A request answered after them: its reply comes first, so nothing answered the others.
    auto probe = Make<JMSessionMessage>(kTypeNetworkInfoRequest);
    probe->echoId = 42;
    ASSERT_TRUE(client->Send(probe));
    auto reply = client->Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kTypeNetworkInfoResponse);
    EXPECT_EQ(reply->echoId, 42);

    for (int code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(logs.Count(Recv(session->IP(), code)), 1u);
    }
    std::vector<std::string> routed = logs.TextsStartingWithAny(
        {"QXMediaPlaySession::TryParse", "QXMediaStreamPlayService::", "QXMediaAirPlayServer::"},
        mark);
    EXPECT_TRUE(routed.empty()) << routed.front();
    EXPECT_EQ(QXMediaAirPlayServer::ConstructedCount(), serversBefore);
    EXPECT_TRUE(host.Calls().empty());
}

TEST_F(DispatchTest, AfterAppExitEveryMessageIsIgnored) {
    Start();
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeAppExit)));
    ASSERT_TRUE(host.WaitCount(HostEvent::SessionExit, test::RecordingHost::kAny, 1));

    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeNetworkInfoRequest)));
    ASSERT_TRUE(logs.WaitForText("QXMediaPlaySession::TryParse: app exit, ignore message"));
    EXPECT_EQ(client->Receive(std::chrono::milliseconds(200)), nullptr);
    EXPECT_EQ(logs.CountContaining("FrameLogger::LogSendedFrame"), 0u);

    // The thread goes on (the host decides when it ends); no further exit callback.
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeAppExit)));
    ASSERT_TRUE(logs.WaitForText("QXMediaPlaySession::TryParse: app exit, ignore message", 2));
    EXPECT_TRUE(FullPass());
    EXPECT_EQ(host.Count(HostEvent::SessionExit), 1u);
    EXPECT_EQ(logs.Count(kStop), 0u);
}

TEST_F(DispatchTest, StreamPlayServicesAreCreatedOnceOnFirstUseAndReachedByTheSharedCodes) {
    Start();
    // Before any service exists, 821 reaches nobody and creates nothing.
    ASSERT_TRUE(client->Send({Make<JMSessionMessage>(kTypeStreamBothRequest),
                              Make<ScreenReslutionMessage>(kTypeStream4Resolution),
                              Make<ScreenOrientationMessage>(kTypeStream4Orientation),
                              Make<JMSessionMessage>(kTypeStreamBothRequest),
                              Make<ScreenReslutionMessage>(kTypeStream5Resolution),
                              Make<JMResponseMessage>(kTypeStreamBothResponse)}));
    ASSERT_TRUE(logs.WaitForText("QXMediaStreamPlayService::TryParse: func 5 type 822"));
    ASSERT_TRUE(Pass());  // that dispatch has ended: the host's clients have their messages

    const std::vector<std::string> expected = {
        "QXMediaStreamPlayService::QXMediaStreamPlayService: func 4",
        "QXMediaStreamPlayService::TryParse: func 4 type 801",
        "QXMediaStreamPlayService::TryParse: func 4 type 802",
        "QXMediaStreamPlayService::TryParse: func 4 type 821",
        "QXMediaStreamPlayService::QXMediaStreamPlayService: func 5",
        "QXMediaStreamPlayService::TryParse: func 5 type 811",
        "QXMediaStreamPlayService::TryParse: func 4 type 822",
        "QXMediaStreamPlayService::TryParse: func 5 type 822",
    };
    EXPECT_EQ(logs.TextsStartingWith("QXMediaStreamPlayService::"), expected);

    // Each function asked the host once for a client, and the client got its messages.
    EXPECT_EQ(host.Count(HostEvent::CreateClient, 4), 1u);
    EXPECT_EQ(host.Count(HostEvent::CreateClient, 5), 1u);
    using Got = std::vector<std::pair<int, int>>;
    EXPECT_EQ(host.Stream(4).Received(), (Got{{4, 801}, {4, 802}, {4, 821}, {4, 822}}));
    EXPECT_EQ(host.Stream(5).Received(), (Got{{5, 811}, {5, 822}}));
}

TEST_F(DispatchTest, AirPlayCodesReachTheServerWithThePeerAddress) {
    QX::Singleton<QXMediaAirPlayServer>::ReleaseInstance();
    Start();
    ASSERT_TRUE(client->Send({Make<JMSessionMessage>(kTypeAirplayRequest),
                              Make<AirplayResponseMessage>(kTypeAirplayResponse),
                              Make<AirplayStatusMessage>(kTypeAirplayStatus),
                              Make<JMSessionMessage>(kTypeAirplayStop)}));
    ASSERT_TRUE(logs.WaitForText("QXMediaAirPlayServer::TryParse: 127.0.0.1 type 834"));
    std::vector<int> types;
    for (const auto& call : QX::Singleton<QXMediaAirPlayServer>::GetInstance()->Calls()) {
        if (call.kind != QXMediaAirPlayServer::CallKind::TryParse) continue;
        EXPECT_EQ(call.ip, "127.0.0.1");
        types.push_back(call.type);
    }
    EXPECT_EQ(types, (std::vector<int>{831, 832, 833, 834}));
}

TEST_F(DispatchTest, CloseAllRequestQueuesTheReleaseOfEveryFunction) {
    Start();
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeCloseAllFunctions)));
    ASSERT_TRUE(host.WaitCount(HostEvent::ReleaseClient, 0, 1));
    EXPECT_EQ(host.Releases(), std::vector<int>{0});
}

// The wire always gives the class a code names; these objects come from elsewhere.
TEST_F(DispatchTest, HandshakeAndSendResultCodesFromAnotherClassChangeNothing) {
    test::DrivenClock& clock = Clock();
    session->SendHandshark("display", "1.0");
    const long long late = clock.Get() + 3001;

    QXMediaPlaySessionTestPeer::Route(*session, Make<JMMessageHeader>(kTypeHandsharkRsp));
    QXMediaPlaySessionTestPeer::Route(*session, Make<JMSessionMessage>(kTypeHandsharkRsp));
    QXMediaPlaySessionTestPeer::Route(*session, Make<JMMessageHeader>(kTypeSendResponse));
    EXPECT_FALSE(QXMediaPlaySessionTestPeer::ProcessHandshark(*session, late));
    EXPECT_TRUE(logs.TextsStartingWith("QXMediaPlaySession::TryParse").empty());

    QXMediaPlaySessionTestPeer::Route(*session, Make<HandsharkRspMessage>(kTypeHandsharkRsp));
    EXPECT_TRUE(QXMediaPlaySessionTestPeer::ProcessHandshark(*session, late));
}

// Routing belongs to one thread; a second thread routing into the same session is a fault
// that debug builds stop at once.
TEST_F(DispatchTest, RoutingFromASecondThreadAbortsInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the thread check is compiled into debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QXMediaPlaySessionTestPeer::Route(*session, Make<JMSessionMessage>(kTypeSendResponse));
    EXPECT_DEATH(
        {
            std::thread other([&] {
                QXMediaPlaySessionTestPeer::Route(*session,
                                                  Make<JMSessionMessage>(kTypeSendResponse));
            });
            other.join();
        },
        "QX::ThreadChecker: used on thread");
#endif
}

}  // namespace
