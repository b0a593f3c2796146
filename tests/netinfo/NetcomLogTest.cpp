// The log record hands its five items to the sink at its end, and nothing when no sink is set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netinfo/NetcomLog.h"

namespace {

struct Line {
    std::string unit;
    int line;
    std::string function;
    int level;
    std::string text;
};
std::vector<Line> gLines;

void Record(const char* unit, int line, const char* function, int level, const char* text) {
    gLines.push_back({unit, line, function, level, text});
}

TEST(NetcomLog, RecordCallsTheSinkOnceAtItsEnd) {
    gLines.clear();
    QXNetcomUtils::SetLogSink(&Record);
    int expectedLine = __LINE__ + 1;
    NETCOM_LOG("QXNetcomService", "McuStartupCB", 1) << "McuStartupCB: " << 1;
    QXNetcomUtils::SetLogSink(nullptr);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0].unit, "QXNetcomService");
    EXPECT_EQ(gLines[0].line, expectedLine);
    EXPECT_EQ(gLines[0].function, "McuStartupCB");
    EXPECT_EQ(gLines[0].level, 1);
    EXPECT_EQ(gLines[0].text, "McuStartupCB: 1");
}

TEST(NetcomLog, NoSinkNoOutput) {
    gLines.clear();
    QXNetcomUtils::SetLogSink(nullptr);
    NETCOM_LOG("McuManager", "McuManager::Stop", 1) << " excute !";
    EXPECT_TRUE(gLines.empty());
    EXPECT_EQ(QXNetcomUtils::GetLogSink(), nullptr);
}

// A line that nobody writes costs no text: its operands are not even evaluated.
int Counted(int* evaluations) {
    ++*evaluations;
    return 0;
}

TEST(NetcomLog, LineNobodyWritesIsNotBuilt) {
    gLines.clear();
    int evaluations = 0;
    QXNetcomUtils::SetLogSink(nullptr);
    NETCOM_LOG("McuManager", "McuManager::Stop", qxlog::kAnomaly) << Counted(&evaluations);
    EXPECT_EQ(evaluations, 0);

    // GlogSink drops what lies below glog's minimum level, so such a line is not built either.
    const int savedMinLevel = FLAGS_minloglevel;
    FLAGS_minloglevel = google::GLOG_WARNING;
    QXNetcomUtils::SetLogSink(&QXNetcomUtils::GlogSink);
    NETCOM_LOG("McuManager", "McuManager::Stop", qxlog::kProgress) << Counted(&evaluations);
    EXPECT_EQ(evaluations, 0);
    NETCOM_LOG("McuManager", "McuManager::Stop", qxlog::kFailure) << Counted(&evaluations);
    EXPECT_EQ(evaluations, 1);
    QX_LOG("QXMediaPlaySession::WorkingFunc", qxlog::kProgress) << Counted(&evaluations);
    EXPECT_EQ(evaluations, 1);
    QX_LOG("QXMediaPlaySession::WorkingFunc", qxlog::kFailure) << Counted(&evaluations);
    EXPECT_EQ(evaluations, 2);
    FLAGS_minloglevel = savedMinLevel;

    // Any other sink receives every level.
    QXNetcomUtils::SetLogSink(&Record);
    NETCOM_LOG("McuManager", "McuManager::Stop", qxlog::kProgress) << Counted(&evaluations);
    QXNetcomUtils::SetLogSink(nullptr);
    EXPECT_EQ(evaluations, 3);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0].level, 1);
}

// The levels keep their numbers (a host's sink receives them) and their glog severities.
TEST(NetcomLog, NamedLevelsKeepTheirNumbersAndSeverities) {
    EXPECT_EQ(qxlog::kProgress, 1);
    EXPECT_EQ(qxlog::kFailure, 2);
    EXPECT_EQ(qxlog::kAnomaly, 3);
    EXPECT_EQ(QX_LOG_SEVERITY(qxlog::kProgress), google::GLOG_INFO);
    EXPECT_EQ(QX_LOG_SEVERITY(qxlog::kFailure), google::GLOG_WARNING);
    EXPECT_EQ(QX_LOG_SEVERITY(qxlog::kAnomaly), google::GLOG_ERROR);
}

}  // namespace
