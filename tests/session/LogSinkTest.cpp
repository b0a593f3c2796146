// The host's log sink (session/QXLogSink.h): the library's lines of every part reach it with
// their text as glog would have it, their severity, file and line; the level leaves out what
// lies below it; an empty sink goes back to the default. The rate limits as a host sets them
// (SetLogLimits), seen through its sink: a session held to them, limits switched off, values
// refused, limits changed while lines are being counted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "message/JMMessage.h"
#include "message/JMProtocolSdk.h"
#include "netinfo/NetcomLog.h"
#include "platform/DrivenClock.h"
#include "platform/LogRoute.h"
#include "session/QXFrameLogger.h"
#include "session/QXLogSink.h"
#include "session/SessionHarness.h"

namespace {

struct Line {
    int severity;
    std::string file;
    int line;
    std::string text;
};

class LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        QXNetcomUtils::SetLogSink(nullptr);  // the record has no sink of its own
        QX::SetLogSink([this](int severity, const char* file, int line, const std::string& text) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back({severity, platform::LogBaseName(file), line, text});
        });
    }
    void TearDown() override {
        QX::SetLogSink(nullptr);
        platform::SetLogMinimum(-1);
    }
    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    std::vector<std::string> TextsContaining(const std::string& part) {
        std::vector<std::string> out;
        for (const Line& l : Lines())
            if (l.text.find(part) != std::string::npos) out.push_back(l.text);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

TEST_F(LogSinkTest, EveryPartsLinesReachTheSinkWithTheirText) {
    auto message = std::make_shared<JM_Message::JMMessageHeader>();
    message->type = 851;
    FrameLogger::LogReceivedFrame("10.0.0.5", message);            // the session's part
    EXPECT_EQ(JMProtocolSdk::FrameToBuffer(nullptr)->Size(), 0u);  // the message library
    NETCOM_LOG("McuHandler", "McuHandler::HandleMcuMessage", qxlog::kFailure) << "short report";

    const std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].severity, 0);
    EXPECT_EQ(lines[0].file, "QXFrameLogger.cpp");
    EXPECT_GT(lines[0].line, 0);
    EXPECT_EQ(lines[0].text, "FrameLogger::LogReceivedFrame: \nRecv <10.0.0.5>(851)");
    EXPECT_EQ(lines[1].severity, 2);
    EXPECT_EQ(lines[1].file, "JMProtocolSdk.cpp");
    EXPECT_EQ(lines[1].text.rfind("JMProtocolSdk::FrameToBuffer: ", 0), 0u) << lines[1].text;
    EXPECT_EQ(lines[2].severity, 1);
    EXPECT_EQ(lines[2].file, "McuHandler");
    EXPECT_EQ(lines[2].text, "McuHandler::HandleMcuMessage: short report");
}

TEST_F(LogSinkTest, LevelLeavesOutLinesBelowItWithoutBuildingThem) {
    QX::SetLogLevel(1);
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    QX_LOG("Test::Progress", qxlog::kProgress) << count();
    NETCOM_LOG("Unit", "Test::Progress", qxlog::kProgress) << count();
    QX_LOG("Test::Failure", qxlog::kFailure) << count();
    EXPECT_EQ(evaluated, 1);
    const std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Test::Failure: 1");
    QX::SetLogLevel(0);
    QX_LOG("Test::Progress", qxlog::kProgress) << "now";
    EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(LogSinkTest, EmptySinkGoesBackToTheDefault) {
    QX::SetLogSink(nullptr);
    EXPECT_FALSE(platform::LogRouteHasSink());
    // Without a sink of the host's or its own, the record writes nowhere and builds nothing.
    int evaluated = 0;
    NETCOM_LOG("Unit", "Test::F", qxlog::kAnomaly) << ++evaluated;
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(Lines().empty());
}

}  // namespace

namespace {

// Whole seconds of real time since `start`: how many lines a rate of one a second may have
// added to a burst meanwhile.
long long SecondsSince(platform::ClockTime start) {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::ClockNow() - start).count();
}

// The summary's count of held lines ("suppressed N lines from NAME in the last S s").
unsigned long HeldIn(const std::string& summary, const std::string& name) {
    unsigned long held = 0;
    char from[64] = {};
    if (std::sscanf(summary.c_str(), "suppressed %lu %*s from %63s", &held, from) != 2) return 0;
    return name == from ? held : 0;
}

class LogLimitsTest : public LogSinkTest {
protected:
    void SetUp() override {
        LogSinkTest::SetUp();
        saved_ = QX::GetLogLimits();
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        platform::sim::SimNetwork::Reset();
    }
    void TearDown() override {
        EXPECT_TRUE(QX::SetLogLimits(saved_));
        LogSinkTest::TearDown();
    }

    // A client of `ip` sends `frames` frames of a code nothing serves (each one frame-log
    // line on its session's thread) and closes; returns once its session has ended.
    void Flood(const char* ip, int frames) {
        test::RecordingHost host;
        test::LoopbackPair pair = test::MakeLoopbackPair(ip);
        unsigned int socket = static_cast<unsigned int>(pair.hostFd);
        auto session = std::make_shared<QXMediaPlaySession>(&host, socket, pair.addr);
        test::WireClient client(pair.clientFd);
        ASSERT_TRUE(session->Start());
        const std::shared_ptr<DataBuffer> one =
            JMProtocolSdk::FrameToBuffer(test::Make<JM_Message::JMMessageHeader>(900));
        std::vector<std::uint8_t> flood;
        for (int i = 0; i < frames; ++i)
            flood.insert(flood.end(), one->Data(), one->Data() + one->Size());
        ASSERT_TRUE(client.WriteAll(flood.data(), flood.size()));
        client.Close();
        EXPECT_TRUE(
            host.WaitCount(test::HostEvent::SessionDisconnected, test::RecordingHost::kAny, 1));
        session->Stop();  // joins the session thread: its last line is written
    }

private:
    QX::LogLimits saved_;
};

TEST_F(LogLimitsTest, SessionIsHeldToTheLimitsSetAndTheirSwitchingOffLetsEveryLineThrough) {
    const QX::LogLimits defaults = QX::GetLogLimits();
    EXPECT_EQ(defaults.burstLines, 50);
    EXPECT_EQ(defaults.linesPerSecond, 5);
    EXPECT_EQ(defaults.hostBytesPerSecond, 256u * 1024u);

    QX::LogLimits limits;
    limits.burstLines = 3;
    limits.linesPerSecond = 1;
    limits.hostBytesPerSecond = 0;
    ASSERT_TRUE(QX::SetLogLimits(limits));
    const platform::ClockTime start = platform::ClockNow();
    Flood("127.0.0.2", 200);
    const long long seconds = SecondsSince(start);

    // Three lines at once (its start line among them), then one a second; the end reports
    // the rest as one WARNING line.
    const std::size_t written = TextsContaining("Recv <127.0.0.2>(900)").size();
    EXPECT_LE(written, 3u + static_cast<std::size_t>(seconds));
    std::vector<Line> summaries;
    for (const Line& l : Lines())
        if (l.text.rfind("suppressed ", 0) == 0) summaries.push_back(l);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].severity, 1);
    EXPECT_GE(HeldIn(summaries[0].text, "127.0.0.2"), 200u - written) << summaries[0].text;

    // 0 switches the session's limit and the host's budget off: every line goes.
    limits.linesPerSecond = 0;
    ASSERT_TRUE(QX::SetLogLimits(limits));
    const QX::LogLimits read = QX::GetLogLimits();
    EXPECT_EQ(read.burstLines, 3);
    EXPECT_EQ(read.linesPerSecond, 0);
    EXPECT_EQ(read.hostBytesPerSecond, 0u);
    Flood("127.0.0.3", 200);
    EXPECT_EQ(TextsContaining("Recv <127.0.0.3>(900)").size(), 200u);
    EXPECT_TRUE(TextsContaining("from 127.0.0.3").empty());
}

TEST_F(LogLimitsTest, ValuesOutOfRangeAreRefusedWithALineAndChangeNothing) {
    QX::LogLimits set;
    set.burstLines = 7;
    set.linesPerSecond = 2;
    set.hostBytesPerSecond = 1000;
    ASSERT_TRUE(QX::SetLogLimits(set));

    const struct {
        int burst;
        int rate;
    } refused[] = {{0, 5}, {-3, 5}, {0, 0}, {1, -1}};
    for (const auto& c : refused) {
        QX::LogLimits bad = set;
        bad.burstLines = c.burst;
        bad.linesPerSecond = c.rate;
        EXPECT_FALSE(QX::SetLogLimits(bad)) << c.burst << " " << c.rate;
        const QX::LogLimits now = QX::GetLogLimits();
        EXPECT_EQ(now.burstLines, 7);
        EXPECT_EQ(now.linesPerSecond, 2);
        EXPECT_EQ(now.hostBytesPerSecond, 1000u);
    }
    const std::vector<std::string> lines = TextsContaining("QX::SetLogLimits: ");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "QX::SetLogLimits: burstLines 0 and linesPerSecond 5 refused (burstLines at least "
              "1, linesPerSecond at least 0): the limits stay");
}

// Limits changed while a session's lines are being counted: a smaller burst holds at once,
// and what was held back before the limits went off is reported with the next line.
TEST_F(LogLimitsTest, ChangesApplyToLinesAlreadyBeingCounted) {
    QX::LogLimits limits;
    limits.hostBytesPerSecond = 0;
    ASSERT_TRUE(QX::SetLogLimits(limits));  // burst 50
    const platform::ClockTime start = platform::ClockNow();
    {
        platform::LogSource source("10.0.0.9");  // what a session's thread carries
        QX_LOG("Test::Line", qxlog::kProgress) << "before";
        limits.burstLines = 2;
        limits.linesPerSecond = 1;
        ASSERT_TRUE(QX::SetLogLimits(limits));
        for (int i = 0; i < 5; ++i) QX_LOG("Test::Line", qxlog::kProgress) << "capped " << i;
        const std::size_t capped = TextsContaining("Test::Line: capped").size();
        EXPECT_LE(capped, 2u + static_cast<std::size_t>(SecondsSince(start)));

        limits.linesPerSecond = 0;
        ASSERT_TRUE(QX::SetLogLimits(limits));
        QX_LOG("Test::Line", qxlog::kProgress) << "after";
        const std::vector<Line> lines = Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(HeldIn(lines[lines.size() - 2].text, "10.0.0.9"), 5u - capped)
            << lines[lines.size() - 2].text;
        EXPECT_EQ(lines.back().text, "Test::Line: after");
    }
    EXPECT_EQ(TextsContaining("suppressed ").size(), 1u);  // its end had nothing to add
}

}  // namespace
