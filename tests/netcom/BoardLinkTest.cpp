// The board link as a host's monitoring reads it (QXNetcomSDK::BoardLink): its state, the
// board's address, the age of its last answer, the MCU requests that timed out by request,
// and whether the netcom service's thread answers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netcom/NetcomTestSupport.h"
#include "netinfo/QXNetcomSDK.h"

namespace {

using namespace netcomtest;
using platform::sim::SimMcu;

std::uint64_t Timeouts(const QXBoardLinkStatus& link, const std::string& request) {
    for (const auto& [name, count] : link.timeouts)
        if (name == request) return count;
    ADD_FAILURE() << "no request named " << request;
    return 0;
}

class BoardLink : public NetcomFixture {};

bool WaitUntilTrue(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(BoardLink, WithoutServiceOrBoardNothingAnswers) {
    const QXBoardLinkStatus link = QXNetcomSDK::BoardLink(200);
    EXPECT_EQ(link.state, QXBoardLinkStatus::State::NoBoard);
    EXPECT_FALSE(link.serviceAnswers);  // no service exists, and none is made for the probe
    EXPECT_FALSE(link.serviceRuns);
    EXPECT_TRUE(link.address.empty());
    EXPECT_EQ(link.timeouts.size(), 6u);
}

TEST_F(BoardLink, ShowsTheLinkUpWithItsAddressAndCountsTimeoutsByRequest) {
    // Timeouts are counted for the whole process: only the change counts here.
    const QXBoardLinkStatus before = QXNetcomSDK::BoardLink(0);
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    mcu->SetSilent(SimMcu::kNetworkName, true);  // one request of the chain times out
    PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("McuRequestMacCB 00:1A:2B:3C:4D:5E;AA:BB:CC:DD:EE:FF;", 1,
                                         30000ms));
    NetworkInfo info;
    std::vector<std::string> macs;
    BoardRecord(info, macs);

    const QXBoardLinkStatus link = QXNetcomSDK::BoardLink(1000);
    EXPECT_EQ(link.state, QXBoardLinkStatus::State::Up);
    EXPECT_TRUE(link.serviceAnswers);
    EXPECT_TRUE(link.serviceRuns);
    EXPECT_EQ(link.address, "192.168.1.50");
    EXPECT_GE(link.lastAnswerAgeMs, 0);
    EXPECT_EQ(Timeouts(link, "ssid") - Timeouts(before, "ssid"), 1u);
    for (const char* answered : {"check_board", "ip", "network_state", "network_type", "mac"})
        EXPECT_EQ(Timeouts(link, answered), Timeouts(before, answered)) << answered;
    // Looking without a probe leaves the service alone.
    EXPECT_FALSE(QXNetcomSDK::BoardLink(0).serviceAnswers);
}

// A service thread held inside its handling of a removal answers no probe: the one state
// a host's watchdog must see, as against no service at all.
TEST_F(BoardLink, AServiceThreadThatIsHeldDoesNotAnswer) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    const std::string path = PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();
    ASSERT_TRUE(WaitUntilTrue([] { return QXNetcomSDK::BoardLink(200).serviceAnswers; }));

    LogCapture::ArmGate("mcu removed", "QXNetcomService");
    std::thread notifier([&] { Notify(path, /*arrival=*/false); });
    const bool held = LogCapture::WaitGateHeld(10000ms);
    const QXBoardLinkStatus link = QXNetcomSDK::BoardLink(200);
    LogCapture::OpenGate();
    notifier.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(link.serviceRuns);
    EXPECT_FALSE(link.serviceAnswers);
    // Let go, it answers again.
    EXPECT_TRUE(WaitUntilTrue([] { return QXNetcomSDK::BoardLink(200).serviceAnswers; }));
}

}  // namespace
