// A board MCU that misbehaves, seen through the netcom service on the simulated HID system:
// it goes silent, sends malformed reports, or is unplugged in the middle of the request
// chain and plugged in again. Each case has one outcome: the requests time out after 5 s
// (or the bad answer is cut or dropped), the chain comes to its end, readers of the board's
// picture are never held up, and a recovered or replugged MCU is read again in full.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "netcom/NetcomTestSupport.h"

namespace {

using namespace netcomtest;
using platform::sim::SimHid;
using platform::sim::SimMcu;

// Reading the board's picture must never wait for the MCU.
bool ReadPromptly(NetworkInfo& info, std::vector<std::string>& macs) {
    bool valid = false;
    RunWithin(3000ms, "GetMcuNetworkInfo while the MCU is silent",
              [&] { valid = BoardRecord(info, macs); });
    return valid;
}

Clock::time_point TimeOfLine(const std::string& text, std::size_t n = 0) {
    Clock::time_point when{};
    EXPECT_TRUE(LogCapture::TimeOf(text, n, when)) << text << " #" << n;
    return when;
}

class McuFaults : public NetcomFixture {};

// The point of this test is the real 5 s request timeout: a board that stops answering
// after its IP address costs one timeout per request left in the chain, one after the other.
TEST_F(McuFaults, SilenceAfterTheAddressTimesOutEachRemainingRequestAndEndsTheChain) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    for (std::uint8_t request :
         {SimMcu::kNetworkState, SimMcu::kNetworkType, SimMcu::kNetworkName, SimMcu::kMacList})
        mcu->SetSilent(request, true);
    PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();

    ASSERT_TRUE(LogCapture::WaitForCount("McuRequestIpCB 192.168.1.50", 1, 15000ms));
    NetworkInfo info;
    std::vector<std::string> macs;
    EXPECT_FALSE(ReadPromptly(info, macs));  // asked while the state request is pending

    ASSERT_TRUE(LogCapture::WaitForCount("McuRequestNetworkStateCB -1", 1, 20000ms));
    ASSERT_TRUE(LogCapture::WaitForCount("McuRequestMacCB ", 1, 20000ms));
    const auto ip = TimeOfLine("McuRequestIpCB 192.168.1.50");
    const auto state = TimeOfLine("McuRequestNetworkStateCB -1");
    const auto mac = TimeOfLine("McuRequestMacCB ");
    EXPECT_GE(state - ip, 4900ms);
    EXPECT_GE(mac - state, 4900ms);

    // A state that is not "up" goes straight to the MAC list: type and name are not asked.
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kNetworkState), 1u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kNetworkType), 0u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kNetworkName), 0u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kMacList), 1u);
    driventime::Pass(300ms);
    EXPECT_EQ(LogCapture::CountPrefix("McuRequest"), 3u);  // nothing after the chain's end

    EXPECT_FALSE(ReadPromptly(info, macs));
    EXPECT_FALSE(info.connected);
    EXPECT_TRUE(info.ip.empty());
    EXPECT_TRUE(macs.empty());
}

// A working board falls silent; the MCU's interface is announced again, so the chain starts
// over and its first request times out. Readers keep the last completed picture meanwhile
// (the announcement alone leaves no picture of its own). Once the board answers again, the
// next announcement reads it in full.
TEST_F(McuFaults, BoardThatFallsSilentTimesOutAndIsReadAgainOnceItAnswers) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    const std::string path = PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();
    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitFor([&] { return BoardRecord(info, macs); }, 15000ms));

    mcu->SetSilentAll(true);
    Notify(path, /*arrival=*/true);
    ASSERT_TRUE(LogCapture::WaitForCount("PfnFTypeNotifyCB: 0", 1, 20000ms));
    // The loop logs the timeout once its reporter has returned.
    EXPECT_TRUE(LogCapture::WaitForCount("Check board timeout", 1, 5000ms, "McuMsgLoop"));
    Clock::time_point restarted{};
    ASSERT_TRUE(LogCapture::TimeOf("Start up", 1, restarted, "McuHandlerWrap"));
    EXPECT_GE(TimeOfLine("PfnFTypeNotifyCB: 0") - restarted, 4900ms);
    EXPECT_TRUE(ReadPromptly(info, macs));
    EXPECT_EQ(info.ip, "192.168.1.50");
    EXPECT_EQ(macs.size(), 2u);
    EXPECT_EQ(mcu->CountAccepted(SimMcu::kIpAddress), 1u);  // the first chain's only

    mcu->SetSilentAll(false);
    Notify(path, /*arrival=*/true);
    ASSERT_TRUE(LogCapture::WaitForCount("PfnFTypeNotifyCB: 1", 2, 20000ms));
    ASSERT_TRUE(WaitFor([&] { return BoardRecord(info, macs); }, 15000ms));
    EXPECT_EQ(info.ip, "192.168.1.50");
    EXPECT_EQ(info.name, "BoardNet");
    EXPECT_EQ(macs.size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Malformed answers: each is dropped (and the request times out) or cut with a line of its
// own, and the chain still ends.

struct MalformedCase {
    const char* label;
    std::uint8_t request;
    SimMcu::Malformation malformation;
    const char* anomalyLine;  // the receiver's line for the bad report, "" when dropped silently
    const char* endLine;      // the chain's last line
    bool timesOut;            // the answer never counts: the request's timeout ends it
    bool valid;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.label;
}

class McuMalformed : public NetcomFixture, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(McuMalformed, BadAnswerIsDroppedOrCutAndTheChainEnds) {
    const MalformedCase& c = GetParam();
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    mcu->SetMalformed(c.request, c.malformation);
    PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();

    ASSERT_TRUE(LogCapture::WaitForCount(c.endLine, 1, 20000ms, "QXNetcomService")) << c.endLine;
    driventime::Pass(300ms);
    std::vector<std::string> texts;
    for (const LogLine& line : LogCapture::Lines())
        if (line.unit == "QXNetcomService") texts.push_back(line.text);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.endLine);
    EXPECT_EQ(mcu->CountAccepted(c.request), 1u);  // asked once, never again

    if (*c.anomalyLine != '\0') {
        EXPECT_GE(LogCapture::Count(c.anomalyLine, "McuHandler"), 1u) << c.anomalyLine;
    }
    if (c.timesOut) {
        // From the request's write to its timeout: the 5 s, with the bad report ignored.
        Clock::time_point asked{};
        ASSERT_TRUE(WaitFor([&] { return mcu->CountAccepted(c.request) == 1; }));
        ASSERT_TRUE(LogCapture::TimeOf("McuStartupCB: 1", 0, asked));
        EXPECT_GE(TimeOfLine(c.endLine) - asked, 4900ms);
    }
    NetworkInfo info;
    std::vector<std::string> macs;
    EXPECT_EQ(ReadPromptly(info, macs), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, McuMalformed,
    ::testing::Values(
        // Not the report's lead byte: the read thread drops it, the board check times out.
        MalformedCase{"BoardNameWithWrongLeadByte", SimMcu::kBoardName,
                      SimMcu::Malformation::WrongLead, "", "PfnFTypeNotifyCB: 0", true, false},
        // Another command: the handler ignores it, the address request times out.
        MalformedCase{"AddressWithWrongCommand", SimMcu::kIpAddress,
                      SimMcu::Malformation::WrongCommand, "", "ip not change, ignore", true, false},
        // A length past the report: cut to what the report holds, logged, and used.
        MalformedCase{"StateWithLengthPastTheReport", SimMcu::kNetworkState,
                      SimMcu::Malformation::LengthPastEnd,
                      "payload length 255 runs past the report, cut to 59",
                      "McuRequestMacCB 00:1A:2B:3C:4D:5E;AA:BB:CC:DD:EE:FF;", false, true},
        // A MAC list that announces one record more than it sends never completes.
        MalformedCase{"MacListThatNeverCompletes", SimMcu::kMacList,
                      SimMcu::Malformation::MacNeverComplete, "", "McuRequestMacCB ", true, true}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) {
        return std::string(info.param.label);
    });

// ---------------------------------------------------------------------------------------
// The link is up but its reads fail while the MCU stays attached (no removal notice): the
// read thread ends, the link is shut down and started again by the retry, and the board is
// read in full once more. Before, the link stayed "up" and every request timed out.
TEST_F(McuFaults, LinkWhoseReadsFailIsRestartedByTheRetry) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    const std::string path = PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();
    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitFor([&] { return BoardRecord(info, macs); }, 15000ms));

    platform::sim::SimHidFaults broken;
    broken.failReads = true;
    ASSERT_TRUE(SimHid::SetFaults(path, broken));
    ASSERT_TRUE(LogCapture::WaitForCount("mcu link lost, restart", 1, 10000ms)) << ServiceLog();
    ASSERT_TRUE(SimHid::SetFaults(path, platform::sim::SimHidFaults{}));
    EXPECT_TRUE(BoardRecord(info, macs));  // the board's picture stays meanwhile

    ASSERT_TRUE(LogCapture::WaitForCount("PfnFTypeNotifyCB: 1", 2, 20000ms)) << ServiceLog();
    EXPECT_EQ(StartupCalls(), 2u);
    EXPECT_EQ(LogCapture::Count("McuStartupCB: 1"), 2u);
    EXPECT_EQ(LogCapture::Count("Check board timeout", "McuMsgLoop"), 0u);
    ASSERT_TRUE(WaitFor([&] { return BoardRecord(info, macs); }, 15000ms));
    EXPECT_EQ(info.ip, "192.168.1.50");
}

// The same for a board that was attached before the service started (no arrival was ever
// seen) and whose restart fails too: every failed start-up is retried, 5000 ms apart, until
// the board can be opened again.
TEST_F(McuFaults, LostLinkIsRetriedUntilItIsBack) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    const std::string path = PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("PfnFTypeNotifyCB: 1", 1, 15000ms)) << ServiceLog();

    platform::sim::SimHidFaults broken;
    broken.failReads = true;
    broken.failOpenRead = true;
    ASSERT_TRUE(SimHid::SetFaults(path, broken));
    ASSERT_TRUE(LogCapture::WaitForCount("mcu link lost, restart", 1, 10000ms)) << ServiceLog();
    ASSERT_TRUE(LogCapture::WaitForCount("McuStartupCB: 0", 3, 30000ms)) << ServiceLog();
    const auto second = TimeOfLine("McuStartupCB: 0", 1);
    const auto third = TimeOfLine("McuStartupCB: 0", 2);
    EXPECT_GE(third - second, 4900ms);

    ASSERT_TRUE(SimHid::SetFaults(path, platform::sim::SimHidFaults{}));
    ASSERT_TRUE(LogCapture::WaitForCount("PfnFTypeNotifyCB: 1", 2, 20000ms)) << ServiceLog();
    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitFor([&] { return BoardRecord(info, macs); }, 15000ms));
    EXPECT_EQ(info.ip, "192.168.1.50");
}

// A MAC list that the board never finished, then the board's removal: the list of the board
// plugged in next is that board's alone.
TEST_F(McuFaults, MacListCutShortByARemovalDoesNotLeadTheNextBoardsList) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    mcu->SetMalformed(SimMcu::kMacList, SimMcu::Malformation::MacNeverComplete);
    const std::string path = PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();
    ASSERT_TRUE(LogCapture::WaitForCount("McuRequestMacCB ", 1, 20000ms)) << ServiceLog();
    ASSERT_TRUE(SimHid::Unplug(path));

    auto next = std::make_shared<SimMcu>();
    SimMcu::Answers answers = WirelessBoard();
    answers.macs = {"02:00:00:00:00:07"};
    next->SetAnswers(answers);
    PlugBoard(next, /*notify=*/true, "7&0e0e0e0e&0");
    ASSERT_TRUE(LogCapture::WaitForCount("McuRequestMacCB 02:00:00:00:00:07;", 1, 20000ms))
        << ServiceLog();
    NetworkInfo info;
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitFor([&] { return BoardRecord(info, macs); }, 15000ms));
    EXPECT_EQ(macs, std::vector<std::string>{"02:00:00:00:00:07"});
}

// ---------------------------------------------------------------------------------------
// Unplugged while a request is pending, plugged in again before its timeout would have
// fired: the removal ends the link at once (nothing of the old chain reports later), and
// the arrival runs a fresh chain to its end.
TEST_F(McuFaults, UnplugMidChainEndsTheLinkAndReplugCompletesAFreshChain) {
    auto mcu = std::make_shared<SimMcu>();
    mcu->SetAnswers(WirelessBoard());
    mcu->SetSilent(SimMcu::kNetworkName, true);
    const std::string path = PlugBoard(mcu, /*notify=*/false);
    QXNetcomService::Instance();
    ASSERT_TRUE(WaitFor([&] { return mcu->CountAccepted(SimMcu::kNetworkName) == 1; }, 15000ms));
    const auto asked = platform::ClockNow();

    RunWithin(10000ms, "unplug during a pending request",
              [&] { ASSERT_TRUE(SimHid::Unplug(path)); });
    EXPECT_EQ(LogCapture::Count("mcu removed", "QXNetcomService"), 1u);
    NetworkInfo info;
    std::vector<std::string> macs;
    EXPECT_FALSE(ReadPromptly(info, macs));
    EXPECT_TRUE(info.ip.empty());

    mcu->SetSilent(SimMcu::kNetworkName, false);
    mcu->ClearRequests();
    PlugBoard(mcu, /*notify=*/true);
    EXPECT_EQ(LogCapture::Count("mcu insert", "QXNetcomService"), 1u);
    ASSERT_TRUE(LogCapture::WaitForCount("McuRequestSsidCB BoardNet", 1, 20000ms)) << ServiceLog();
    ASSERT_TRUE(WaitFor([&] { return BoardRecord(info, macs); }, 15000ms));
    EXPECT_EQ(info.ip, "192.168.1.50");
    EXPECT_EQ(info.name, "BoardNet");
    EXPECT_EQ(macs.size(), 2u);

    // Past the moment the old name request would have timed out: it never reports.
    const auto oldTimeout = asked + 5500ms;
    if (platform::ClockNow() < oldTimeout)
        driventime::Pass(std::chrono::duration_cast<std::chrono::milliseconds>(
            oldTimeout - platform::ClockNow()));
    EXPECT_EQ(LogCapture::Count("McuRequestSsidCB "), 0u);
    EXPECT_EQ(LogCapture::Count("Request ssid timeout"), 0u);
    for (std::uint8_t request : {SimMcu::kBoardName, SimMcu::kIpAddress, SimMcu::kNetworkState,
                                 SimMcu::kNetworkType, SimMcu::kNetworkName, SimMcu::kMacList})
        EXPECT_EQ(mcu->CountAccepted(request), 1u) << "request 0x" << std::hex << int(request);
}

}  // namespace
