// Function services: queued releases, the order of a release, the stream-play hand-over.
#include <chrono>
#include <thread>

#include "airplay/QXMediaAirPlayServer.h"
#include "session/QXSingleton.h"
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::HostEvent;
using test::Make;

namespace {

using AirPlay = QX::Singleton<QXMediaAirPlayServer>;

const std::vector<std::string> kReleaseLines = {
    "TestHost::OnReleaseClient:", "QXMediaStreamPlayService::Release:",
    "QXMediaAirPlayServer::QXMediaAirPlayServer:", "QXMediaAirPlayServer::Release:"};

class ReleaseTest : public test::SessionTest {
protected:
    // Both stream-play services exist, each with a host client.
    void StartWithStreamPlay() {
        Start();
        ASSERT_TRUE(client->Send({Make<ScreenReslutionMessage>(kTypeStream4Resolution),
                                  Make<ScreenReslutionMessage>(kTypeStream5Resolution)}));
        ASSERT_TRUE(host.WaitCount(HostEvent::CreateClient, 5, 1));
    }

    // The host's first release callback waits for Open(); meanwhile the test queues more.
    void GateFirstRelease(int funcType) {
        gatedType_ = funcType;
        host.onRelease = [this](const FuncClientInfo& info) {
            if (info.funcType != gatedType_) return;
            std::unique_lock<std::mutex> lock(gateMutex_);
            entered_ = true;
            gateChanged_.notify_all();
            gateChanged_.wait(lock, [this] { return open_; });
        };
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(gateMutex_);
        return gateChanged_.wait_for(lock, test::kWait, [this] { return entered_; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(gateMutex_);
        open_ = true;
        gateChanged_.notify_all();
    }

    void TearDown() override {
        Open();
        SessionTest::TearDown();
    }

private:
    int gatedType_ = 0;
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool entered_ = false;
    bool open_ = false;
};

TEST_F(ReleaseTest, QueuedReleasesRunInCallOrder) {
    GateFirstRelease(96);
    Start();
    session->CloseService(96);
    ASSERT_TRUE(WaitEntered());
    session->CloseService(98);
    session->CloseService(97);
    Open();
    ASSERT_TRUE(host.WaitCount(HostEvent::ReleaseClient, 97, 1));
    EXPECT_EQ(host.Releases(), (std::vector<int>{96, 98, 97}));
    for (const test::HostCall& call : host.Calls()) EXPECT_FALSE(call.namedFunc);
}

// The handshake check runs after each release: when the deadline passes during one, the
// next queued release is never reached, so each pass takes one entry only.
TEST_F(ReleaseTest, OneQueuedReleasePerPass) {
    test::DrivenClock& clock = Clock();
    GateFirstRelease(96);
    const long long sent = clock.Get();
    host.onRelease = [&clock, sent, gate = host.onRelease](const FuncClientInfo& info) {
        gate(info);
        if (info.funcType == 98) clock.Set(sent + 3001);
    };
    Start();
    session->SendHandshark("QXDisplay", "1");
    session->CloseService(96);
    ASSERT_TRUE(WaitEntered());
    session->CloseService(98);
    session->CloseService(97);
    Open();
    ASSERT_TRUE(logs.WaitForText(kStop));
    EXPECT_EQ(host.Releases(), (std::vector<int>{96, 98}));
    EXPECT_EQ(logs.Count("QXMediaPlaySession::ProcessHandshark: hand shark timeout"), 1u);
}

// The pass whose socket service finds the connection lost ends there: a release queued
// meanwhile is not carried out.
TEST_F(ReleaseTest, LostConnectionEndsThePassBeforeTheQueuedRelease) {
    GateFirstRelease(96);
    Start();
    session->CloseService(96);
    ASSERT_TRUE(WaitEntered());
    client->Close();
    session->CloseService(98);
    Open();
    ASSERT_TRUE(logs.WaitForText(kStop));
    EXPECT_EQ(host.Releases(), std::vector<int>{96});
    EXPECT_EQ(host.Count(HostEvent::SessionDisconnected), 1u);
    EXPECT_EQ(host.Count(HostEvent::SessionExit), 0u);
}

// Releases asked for faster than one per pass: a release already pending is not queued
// again, and a pending release of every function covers the others.
TEST_F(ReleaseTest, PendingReleasesAreCoalesced) {
    GateFirstRelease(96);
    Start();
    session->CloseService(96);
    ASSERT_TRUE(WaitEntered());
    for (int i = 0; i < 1000; ++i) {
        session->CloseService(98);
        session->CloseService(-1);
    }
    for (int i = 0; i < 1000; ++i) {
        session->CloseService(0);
        session->CloseService(4);   // covered by the pending 0
        session->CloseService(98);  // already pending
    }
    Open();
    ASSERT_TRUE(host.WaitCount(HostEvent::ReleaseClient, 0, 1));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(host.Releases(), (std::vector<int>{96, 98, 0, kMarker}));
}

// Distinct function types beyond the list's bound are dropped, each with a log line.
TEST_F(ReleaseTest, PendingReleaseListIsBounded) {
    GateFirstRelease(96);
    Start();
    session->CloseService(96);
    ASSERT_TRUE(WaitEntered());
    for (int type = 100; type < 140; ++type) session->CloseService(type);
    EXPECT_EQ(logs.CountContaining("QXMediaPlaySession::CloseService: pending-release list of "
                                   "127.0.0.1 is full (32 entries): release of function"),
              8u);
    EXPECT_EQ(logs.Count("QXMediaPlaySession::CloseService: pending-release list of 127.0.0.1 is "
                         "full (32 entries): release of function 139 dropped"),
              1u);
    Open();
    ASSERT_TRUE(host.WaitCount(HostEvent::ReleaseClient, 131, 1));
    ASSERT_TRUE(Pass());
    std::vector<int> expected = {96};
    for (int type = 100; type < 132; ++type) expected.push_back(type);
    expected.push_back(kMarker);
    EXPECT_EQ(host.Releases(), expected);
}

// A client flooding close-all requests (853) costs one pending release, not one per frame:
// the session's own marker release, queued behind the flood, comes at once.
TEST_F(ReleaseTest, FloodOfCloseAllRequestsIsServedAtOnce) {
    Start();
    std::vector<std::shared_ptr<JMMessageHeader>> flood;
    for (int i = 0; i < 20000; ++i) flood.push_back(Make<JMSessionMessage>(kTypeCloseAllFunctions));
    ASSERT_TRUE(client->Send(flood));
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeNetworkInfoRequest)));
    ASSERT_TRUE(client->ReceiveAs<MirrorResponseMessage>());
    // A pending 0 covers the marker too, so it is asked for until a pass carries it out.
    const auto deadline = std::chrono::steady_clock::now() + test::kWait;
    while (host.Count(HostEvent::ReleaseClient, kMarker) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        session->CloseService(kMarker);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(host.Count(HostEvent::ReleaseClient, kMarker), 1u);
    EXPECT_LT(host.Count(HostEvent::ReleaseClient, 0), 100u);
}

TEST_F(ReleaseTest, NegativeFunctionTypeReleasesNothing) {
    StartWithStreamPlay();
    const std::size_t mark = logs.Size();
    session->CloseService(-1);
    ASSERT_TRUE(Pass());
    EXPECT_EQ(host.Releases(), std::vector<int>{kMarker});
    EXPECT_EQ(logs.TextsStartingWithAny(kReleaseLines, mark),
              std::vector<std::string>{"TestHost::OnReleaseClient: 99"});
}

TEST_F(ReleaseTest, ReleasingEveryFunctionCallsTheHostOnceThenFiveFourAndAirPlay) {
    AirPlay::ReleaseInstance();
    const int serversBefore = QXMediaAirPlayServer::ConstructedCount();
    StartWithStreamPlay();
    const std::size_t mark = logs.Size();

    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeCloseAllFunctions)));
    ASSERT_TRUE(logs.WaitForText("QXMediaAirPlayServer::Release: 127.0.0.1"));

    const std::vector<std::string> expected = {
        "TestHost::OnReleaseClient: 0",
        "QXMediaStreamPlayService::Release: func 5",
        "QXMediaStreamPlayService::Release: func 4",
        "QXMediaAirPlayServer::QXMediaAirPlayServer: server created",
        "QXMediaAirPlayServer::Release: 127.0.0.1",
    };
    EXPECT_EQ(logs.TextsStartingWithAny(kReleaseLines, mark), expected);
    EXPECT_EQ(host.Count(HostEvent::ReleaseClient), 1u);
    EXPECT_EQ(QXMediaAirPlayServer::ConstructedCount(), serversBefore + 1);
}

TEST_F(ReleaseTest, ReleasingOneFunctionLeavesTheOthersAlone) {
    StartWithStreamPlay();
    struct Case {
        int funcType;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {3, {"TestHost::OnReleaseClient: 3", "QXMediaAirPlayServer::Release: 127.0.0.1"}},
        {4, {"TestHost::OnReleaseClient: 4", "QXMediaStreamPlayService::Release: func 4"}},
        {5, {"TestHost::OnReleaseClient: 5", "QXMediaStreamPlayService::Release: func 5"}},
    };
    // The server exists already, so its creation line does not get in the way.
    AirPlay::GetInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.funcType);
        const std::size_t mark = logs.Size();
        session->CloseService(c.funcType);
        ASSERT_TRUE(Pass());
        std::vector<std::string> lines = logs.TextsStartingWithAny(kReleaseLines, mark);
        lines.pop_back();  // the marker's own release
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(ReleaseTest, StreamPlayFunctionHandsItsClientOverAndStartsAgainAfterARelease) {
    Start();
    auto request = Make<JMSessionMessage>(kTypeStream4Request);
    request->echoId = 17;
    request->echoText = "job";
    ASSERT_TRUE(client->Send(request));
    auto reply = client->ReceiveAs<JMResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kTypeStream4Response);
    EXPECT_EQ(reply->result, 1);
    EXPECT_EQ(reply->resultText, "stream play ready");
    EXPECT_EQ(reply->echoId, 17);
    EXPECT_EQ(reply->echoText, "job");
    ASSERT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(host.Calls()[0].event, HostEvent::CreateClient);
    EXPECT_EQ(host.Calls()[0].funcType, 4);
    EXPECT_TRUE(host.Calls()[0].namedFunc);

    session->CloseService(4);
    ASSERT_TRUE(host.WaitCount(HostEvent::ReleaseClient, 4, 1));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(host.Count(HostEvent::ReleaseClient, 4), 1u);  // the host dropped it itself

    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeStream4Request)));
    reply = client->ReceiveAs<JMResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, 1);
    EXPECT_EQ(host.Count(HostEvent::CreateClient, 4), 2u);
    EXPECT_EQ(logs.Count("QXMediaStreamPlayService::QXMediaStreamPlayService: func 4"), 1u);
}

TEST_F(ReleaseTest, FunctionGivesUpAClientTheHostKept) {
    host.dropOnUnnamed = false;
    StartWithStreamPlay();
    const std::size_t mark = logs.Size();
    session->CloseService(4);
    ASSERT_TRUE(host.WaitCount(HostEvent::ReleaseClient, 4, 2));
    ASSERT_TRUE(Pass());

    const auto calls = host.Calls();
    std::vector<bool> named;
    for (const auto& c : calls) {
        if (c.event == HostEvent::ReleaseClient && c.funcType == 4) named.push_back(c.namedFunc);
    }
    // First the queued release (no object named), then the function's own hand-back.
    EXPECT_EQ(named, (std::vector<bool>{false, true}));
    // The session's release of the hand-back reaches the service again, which does not start
    // another round.
    std::vector<std::string> lines = logs.TextsStartingWithAny(kReleaseLines, mark);
    lines.pop_back();
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "TestHost::OnReleaseClient: 4", "QXMediaStreamPlayService::Release: func 4",
                  "TestHost::OnReleaseClient: 4", "QXMediaStreamPlayService::Release: func 4"}));
}

TEST_F(ReleaseTest, StreamPlayRequestWithoutAHostClientIsRefused) {
    host.registerClients = false;
    Start();
    ASSERT_TRUE(client->Send(Make<JMSessionMessage>(kTypeStream5Request)));
    auto reply = client->ReceiveAs<JMResponseMessage>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kTypeStream5Response);
    EXPECT_EQ(reply->result, -1);
    EXPECT_EQ(reply->resultText, "no stream play client");
    EXPECT_EQ(host.Count(HostEvent::CreateClient, 5), 1u);
    EXPECT_TRUE(host.Stream(5).Received().empty());
}

}  // namespace
