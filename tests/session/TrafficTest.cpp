// The process's traffic totals (QXMediaPlaySession::Traffic, read by the host's metrics):
// bytes both ways and frames sent by type code, counted as the session receives and sends.
#include "message/JMProtocolSdk.h"
#include "session/SessionHarness.h"

using namespace JM_Message;
using test::Make;

namespace {

std::uint64_t FramesSent(const QXSessionTraffic& traffic, int type) {
    for (const auto& [code, count] : traffic.framesSent)
        if (code == type) return count;
    return 0;
}

std::size_t EncodedSize(const std::shared_ptr<JMMessageHeader>& message) {
    return JMProtocolSdk::FrameToBuffer(message)->Size();
}

class TrafficTest : public test::SessionTest {};

TEST_F(TrafficTest, CountsBytesBothWaysAndFramesSentByTypeCode) {
    // Process-wide totals: other tests of this program count too, so only the change shows.
    const QXSessionTraffic before = QXMediaPlaySession::Traffic();
    Start();
    session->SendHandshark("QXDisplay", "1");
    auto request = client->ReceiveAs<HandsharkReqMessage>();
    ASSERT_TRUE(request);
    auto ask = Make<JMSessionMessage>(kTypeNetworkInfoRequest);
    ASSERT_TRUE(client->Send({ask, ask}));
    auto first = client->ReceiveAs<MirrorResponseMessage>();
    auto second = client->ReceiveAs<MirrorResponseMessage>();
    ASSERT_TRUE(first && second);

    const QXSessionTraffic after = QXMediaPlaySession::Traffic();
    EXPECT_EQ(after.bytesIn - before.bytesIn, 2 * EncodedSize(ask));
    EXPECT_EQ(after.bytesOut - before.bytesOut,
              EncodedSize(request) + EncodedSize(first) + EncodedSize(second));
    EXPECT_EQ(FramesSent(after, kTypeHandsharkReq) - FramesSent(before, kTypeHandsharkReq), 1u);
    EXPECT_EQ(
        FramesSent(after, kTypeNetworkInfoResponse) - FramesSent(before, kTypeNetworkInfoResponse),
        2u);
    // Listed in ascending code order, each code once.
    for (std::size_t i = 1; i < after.framesSent.size(); ++i)
        EXPECT_LT(after.framesSent[i - 1].first, after.framesSent[i].first);
}

}  // namespace
