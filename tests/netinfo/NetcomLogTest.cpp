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

}  // namespace
