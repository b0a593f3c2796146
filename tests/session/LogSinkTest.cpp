// The host's log sink (session/QXLogSink.h): the library's lines of every part reach it with
// their text as glog would have it, their severity, file and line; the level leaves out what
// lies below it; an empty sink goes back to the default.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "message/JMMessage.h"
#include "message/JMProtocolSdk.h"
#include "netinfo/NetcomLog.h"
#include "platform/LogRoute.h"
#include "session/QXFrameLogger.h"
#include "session/QXLogSink.h"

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
