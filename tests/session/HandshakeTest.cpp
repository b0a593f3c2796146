// Handshake: the request, the 3000 ms deadline (driven clock), the reply.
#include "airplay/QXMediaAirPlayServer.h"
#include "session/QXSingleton.h"
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::HostEvent;
using test::Make;

namespace {

constexpr const char* kTimeout = "QXMediaPlaySession::ProcessHandshark: hand shark timeout";

class HandshakeTest : public test::SessionTest {
protected:
    std::shared_ptr<HandsharkRspMessage> Reply() {
        auto m = Make<HandsharkRspMessage>(kTypeHandsharkRsp);
        m->major = 2;
        m->minor = 0;
        m->patch = 11;
        m->build = 305;
        return m;
    }
    // The session thread ended through the deadline: warning, exit callback, socket closed,
    // stop line after the warning.
    void ExpectTimedOut() {
        ASSERT_TRUE(logs.WaitForText(kStop));
        ASSERT_TRUE(client->WaitClosed());
        const auto lines = logs.All();
        auto at = [&](const std::string& text) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const test::LogLine& l) { return l.text == text; });
        };
        auto warning = at(kTimeout);
        ASSERT_NE(warning, lines.end());
        EXPECT_EQ(warning->severity, google::GLOG_WARNING);
        EXPECT_LT(warning - lines.begin(), at(kStop) - lines.begin());
        EXPECT_EQ(host.Count(HostEvent::SessionExit), 1u);
        EXPECT_EQ(host.Count(HostEvent::SessionDisconnected), 0u);
    }
};

TEST_F(HandshakeTest, RequestCarriesTheTwoTextsAndRegistersTheSessionWithAirPlay) {
    QX::Singleton<QXMediaAirPlayServer>::ReleaseInstance();
    Start();
    session->SendHandshark("QXDisplay", "3.1.4");
    auto request = client->ReceiveAs<HandsharkReqMessage>();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, kTypeHandsharkReq);
    EXPECT_EQ(request->serverName, "QXDisplay");
    EXPECT_EQ(request->serverVersion, "3.1.4");
    EXPECT_EQ(logs.Count("FrameLogger::LogSendedFrame: \nSend <127.0.0.1>(1)"), 1u);

    QXMediaAirPlayServer* server = QX::Singleton<QXMediaAirPlayServer>::GetInstance();
    EXPECT_EQ(server->SessionCount(), 1u);
    ASSERT_FALSE(server->Calls().empty());
    EXPECT_EQ(server->Calls().front().kind, QXMediaAirPlayServer::CallKind::RegisterSession);
    EXPECT_EQ(server->Calls().front().ip, "127.0.0.1");
}

TEST_F(HandshakeTest, NeverSentNeverTimesOut) {
    test::DrivenClock& clock = Clock();
    Start();
    clock.Set(clock.Get() + 1000000000LL);
    ASSERT_TRUE(FullPass());
    EXPECT_EQ(logs.Count(kTimeout), 0u);
    EXPECT_EQ(host.Count(HostEvent::SessionExit), 0u);
}

TEST_F(HandshakeTest, NoReplyTimesOutStrictlyAfterTheLimit) {
    test::DrivenClock& clock = Clock();
    Start();
    session->SendHandshark("QXDisplay", "1");
    const long long sent = clock.Get();

    clock.Set(sent + 3000);  // at the limit: still pending
    ASSERT_TRUE(FullPass());
    EXPECT_EQ(logs.Count(kTimeout), 0u);

    clock.Set(sent + 3001);
    ExpectTimedOut();
}

TEST_F(HandshakeTest, ReplyAtTheLimitCompletesTheHandshake) {
    test::DrivenClock& clock = Clock();
    Start();
    session->SendHandshark("QXDisplay", "1");
    clock.Set(clock.Get() + 3000);
    ASSERT_TRUE(FullPass());

    ASSERT_TRUE(client->Send(Reply()));
    ASSERT_TRUE(logs.WaitForText("QXMediaPlaySession::TryParse: handshark success:2.0.11.305"));
    clock.Set(clock.Get() + 1000000);
    ASSERT_TRUE(FullPass());
    EXPECT_EQ(logs.Count(kTimeout), 0u);
    EXPECT_EQ(host.Count(HostEvent::SessionExit), 0u);

    // Done stays done: a further request sends, but no deadline runs again.
    session->SendHandshark("QXDisplay", "1");
    clock.Set(clock.Get() + 1000000);
    ASSERT_TRUE(FullPass());
    EXPECT_EQ(logs.Count(kTimeout), 0u);
}

TEST_F(HandshakeTest, ReplyBeforeAnyRequestMarksItDone) {
    test::DrivenClock& clock = Clock();
    Start();
    ASSERT_TRUE(client->Send(Reply()));
    ASSERT_TRUE(logs.WaitForText("QXMediaPlaySession::TryParse: handshark success:2.0.11.305"));
    session->SendHandshark("QXDisplay", "1");
    clock.Set(clock.Get() + 10000);
    ASSERT_TRUE(FullPass());
    EXPECT_EQ(logs.Count(kTimeout), 0u);
}

TEST_F(HandshakeTest, SecondRequestRestartsTheLimit) {
    test::DrivenClock& clock = Clock();
    Start();
    const long long first = clock.Get();
    session->SendHandshark("QXDisplay", "1");
    clock.Set(first + 2000);
    session->SendHandshark("QXDisplay", "1");

    clock.Set(first + 5000);  // past the first deadline, at the second
    ASSERT_TRUE(FullPass());
    EXPECT_EQ(logs.Count(kTimeout), 0u);

    clock.Set(first + 5001);
    ExpectTimedOut();
}

// The real clock, once: the limit is 3000 ms of SysClock, noticed within a poll or so.
TEST_F(HandshakeTest, NoReplyTimesOutOnTheRealClockAfterThreeSeconds) {
    Start();
    const auto begin = std::chrono::steady_clock::now();
    session->SendHandshark("QXDisplay", "1");
    ASSERT_TRUE(logs.WaitForText(kTimeout, 1, std::chrono::seconds(20)));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, std::chrono::milliseconds(3000));
    ExpectTimedOut();
}

}  // namespace
