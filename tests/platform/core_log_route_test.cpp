// The log road: the rate limits' arithmetic (driven by the time given), their effect on lines
// of several sources at once, the summary line, the minimum level and the change of sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/LogRoute.h"

namespace {

using platform::ClockTime;
using std::chrono::milliseconds;

struct Captured {
    int severity;
    std::string file;
    int line;
    std::string text;
};

// Takes the road's sink for a test and gives it back, with the limits as they were.
class RouteCapture {
public:
    explicit RouteCapture(const platform::LogLimits& limits) : saved_(platform::GetLogLimits()) {
        platform::SetLogLimits(limits);
        platform::SetLogRouteSink(
            [this](int severity, const char* file, int line, const std::string& text) {
                std::lock_guard<std::mutex> guard(mutex_);
                lines_.push_back({severity, platform::LogBaseName(file), line, text});
            });
    }
    ~RouteCapture() {
        platform::SetLogRouteSink(nullptr);
        platform::SetLogLimits(saved_);
    }
    std::vector<Captured> Lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const Captured& c : Lines()) out.push_back(c.text);
        return out;
    }

private:
    platform::LogLimits saved_;
    std::mutex mutex_;
    std::vector<Captured> lines_;
};

platform::LogLimits Limits(int burst, int rate, std::size_t budget) {
    platform::LogLimits limits;
    limits.sourceBurst = burst;
    limits.sourceRate = rate;
    limits.hostBudget = budget;
    return limits;
}

// Burst 3, then one line a second; a line costs one more for each full KiB.
TEST(LogRouteLimits, SourceTakesItsBurstThenItsRateAndLongLinesWeighMore) {
    struct Step {
        int atMs;
        std::size_t bytes;
        bool admitted;
    };
    const Step steps[] = {
        {0, 10, true},     {0, 10, true},      {0, 10, true},  // the burst
        {0, 10, false},    {500, 10, false},                   // half a line earned
        {1000, 10, true},  {1000, 10, false},                  // one line a second
        {5000, 10, true},                                      // refilled to the burst, not more
        {5000, 10, true},  {5000, 5000, true},                 // 5000 bytes: costs 5, into debt
        {9000, 10, false}, {10000, 10, true},                  // five seconds to climb out
    };
    platform::LogSource source("10.0.0.5");
    const platform::LogLimits limits = Limits(3, 1, 0);
    const ClockTime start = platform::ClockNow();
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "at " << step.atMs << " ms, " << step.bytes << " bytes");
        EXPECT_EQ(source.Take(step.bytes, start + milliseconds(step.atMs), limits), step.admitted);
    }
}

// 1000 bytes a second, a second's worth at most; a larger line goes alone when the budget
// is whole and leaves at most a second of debt.
TEST(LogRouteLimits, HostBudgetCountsBytesAndLetsAnOversizeLineGoAlone) {
    struct Step {
        int atMs;
        std::size_t bytes;
        bool admitted;
    };
    const Step steps[] = {
        {0, 600, true},    {0, 500, false},    {500, 500, true},
        {500, 401, false}, {2000, 3000, true},  // whole: goes alone, debt floored at a second
        {3000, 1, false},  {4000, 1000, true},
    };
    platform::LogBudget budget;
    const ClockTime start = platform::ClockNow();
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "at " << step.atMs << " ms, " << step.bytes << " bytes");
        EXPECT_EQ(budget.Take(step.bytes, start + milliseconds(step.atMs), 1000), step.admitted);
    }
}

TEST(LogRouteLimits, SummarySaysHowManyFromWhomAndSinceWhen) {
    const ClockTime t = platform::ClockNow();
    EXPECT_EQ(platform::LogSummaryText(1, "10.0.0.5", t, t),
              "suppressed 1 line from 10.0.0.5 in the last 1 s");
    EXPECT_EQ(platform::LogSummaryText(7, "10.0.0.5", t, t + milliseconds(2200)),
              "suppressed 7 lines from 10.0.0.5 in the last 3 s");
}

// A flooding source is cut to its burst while another source's lines all go; the flood's
// end says how much was held back.
TEST(LogRouteLimits, FloodingSourceIsHeldBackAndAQuietOneIsNot) {
    const std::uint64_t suppressedBefore = platform::LogSuppressedCount();
    {
        RouteCapture capture(Limits(5, 1, 0));
        std::thread flooder([] {
            platform::LogSource source("10.0.0.9");
            for (int i = 0; i < 200; ++i)
                platform::LogEmit(1, __FILE__, __LINE__, "flood " + std::to_string(i));
        });
        std::thread quiet([] {
            platform::LogSource source("10.0.0.8");
            for (int i = 0; i < 5; ++i)
                platform::LogEmit(0, __FILE__, __LINE__, "quiet " + std::to_string(i));
        });
        flooder.join();
        quiet.join();

        int flood = 0;
        int quietLines = 0;
        std::vector<std::string> summaries;
        for (const std::string& text : capture.Texts()) {
            if (text.rfind("flood ", 0) == 0) ++flood;
            if (text.rfind("quiet ", 0) == 0) ++quietLines;
            if (text.rfind("suppressed ", 0) == 0) summaries.push_back(text);
        }
        EXPECT_EQ(quietLines, 5);
        // The burst, and perhaps a line earned while the loop ran.
        EXPECT_GE(flood, 5);
        EXPECT_LE(flood, 7);
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0], "suppressed " + std::to_string(200 - flood) +
                                    " lines from 10.0.0.9 in the last 1 s");
        EXPECT_EQ(platform::LogSuppressedCount() - suppressedBefore,
                  static_cast<std::uint64_t>(200 - flood));
    }
}

// The summary goes out just before the source's next line that may go.
TEST(LogRouteLimits, SummaryPrecedesTheNextLineThatMayGo) {
    platform::DriveClock();
    if (!platform::ClockDriven()) GTEST_SKIP() << "the system keeps the time here";
    RouteCapture capture(Limits(1, 1, 0));
    platform::LogSource source("peer");
    platform::LogEmit(0, "/src/a/File.cpp", 1, "first");
    platform::LogEmit(0, "/src/a/File.cpp", 2, "held");
    platform::AdvanceClock(milliseconds(1500));  // a line earned
    platform::LogEmit(0, "/src/a/File.cpp", 3, "third");
    const std::vector<Captured> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].text, "suppressed 1 line from peer in the last 2 s");
    EXPECT_EQ(lines[1].severity, 1);
    EXPECT_EQ(lines[2].text, "third");
    EXPECT_EQ(lines[2].file, "File.cpp");
    EXPECT_EQ(lines[2].line, 3);
}

// Lines without a source meet only the host's budget, which holds back every source.
TEST(LogRouteLimits, HostBudgetHoldsBackLinesWithoutASource) {
    RouteCapture capture(Limits(50, 5, 100));
    const std::string text(40, 'x');
    for (int i = 0; i < 10; ++i) platform::LogEmit(0, __FILE__, __LINE__, text);
    int written = 0;
    for (const std::string& t : capture.Texts()) written += t == text;
    EXPECT_EQ(written, 2);  // 100 bytes: two lines of 40
    {
        platform::LogSource source("10.0.0.1");
        platform::LogEmit(0, __FILE__, __LINE__, text);
    }
    written = 0;
    for (const std::string& t : capture.Texts()) written += t == text;
    EXPECT_EQ(written, 2) << "a line within its source's burst went past the host's budget";
    platform::SetLogLimits(Limits(50, 5, 0));
    platform::LogEmit(0, __FILE__, __LINE__, "flush");  // the summary goes here, not later
    EXPECT_EQ(capture.Texts().back(), "flush");
}

// A budget set anew starts whole (a second's worth), whatever the old one had left.
TEST(LogRouteLimits, ChangedHostBudgetStartsWhole) {
    RouteCapture capture(Limits(50, 5, 0));
    platform::LogEmit(0, __FILE__, __LINE__, "flush");  // reports what earlier tests left
    const std::size_t flushed = capture.Lines().size();
    platform::SetLogLimits(Limits(50, 5, 1000));
    const std::string spend(1000, 'x');
    platform::LogEmit(0, __FILE__, __LINE__, spend);
    platform::LogEmit(0, __FILE__, __LINE__, "held");
    platform::SetLogLimits(Limits(50, 5, 2000));
    const std::string more(1500, 'y');
    platform::LogEmit(0, __FILE__, __LINE__, more);
    platform::SetLogLimits(Limits(50, 5, 0));
    platform::LogEmit(0, __FILE__, __LINE__, "flush");
    std::vector<std::string> texts = capture.Texts();
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(flushed));
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], spend);
    EXPECT_EQ(texts[1].rfind("suppressed 1 line from the host", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2], more);
    EXPECT_EQ(texts[3], "flush");
}

// Lines the budget held back before it was switched off are reported with the next line.
TEST(LogRouteLimits, HostBudgetSwitchedOffReportsWhatItHeldBack) {
    RouteCapture capture(Limits(50, 5, 0));
    platform::LogEmit(0, __FILE__, __LINE__, "flush");  // reports what earlier tests left
    const std::size_t flushed = capture.Lines().size();
    // 1 byte a second: the first line goes alone, the next waits two seconds.
    platform::SetLogLimits(Limits(50, 5, 1));
    const ClockTime start = platform::ClockNow();
    platform::LogEmit(0, __FILE__, __LINE__, "first");
    platform::LogEmit(0, __FILE__, __LINE__, "held");
    const bool inTime = platform::ClockNow() - start < std::chrono::seconds(2);
    platform::SetLogLimits(Limits(50, 5, 0));
    platform::LogEmit(0, __FILE__, __LINE__, "after");
    std::vector<std::string> texts = capture.Texts();
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(flushed));
    if (!inTime) return;  // the machine stalled for two seconds: "held" went
    const std::vector<std::string> expected = {
        "first", "suppressed 1 line from the host in the last 1 s", "after"};
    EXPECT_EQ(texts, expected);
}

TEST(LogRouteLimits, FatalLinesAndNoLimitsPassEverything) {
    {
        RouteCapture capture(Limits(1, 0, 0));
        platform::LogSource source("peer");
        for (int i = 0; i < 100; ++i) platform::LogEmit(0, __FILE__, __LINE__, "line");
        EXPECT_EQ(capture.Lines().size(), 100u);
    }
    // A spent source and a spent budget still let a FATAL line (3) through (the capture's sink
    // does not end the process).
    RouteCapture capture(Limits(1, 1, 64));
    platform::LogSource source("peer");
    platform::LogEmit(0, __FILE__, __LINE__, std::string(100, 'x'));
    EXPECT_FALSE(platform::LogEnabled(0)) << "the source's one line is spent";
    EXPECT_TRUE(platform::LogEnabled(3));
    platform::LogEmit(3, __FILE__, __LINE__, "fatal");
    ASSERT_FALSE(capture.Lines().empty());
    EXPECT_EQ(capture.Texts().back(), "fatal");
}

TEST(LogRouteLevel, MinimumLeavesOutWhatLiesBelow) {
    platform::SetLogMinimum(1);
    EXPECT_FALSE(platform::LogEnabled(0));
    EXPECT_TRUE(platform::LogEnabled(1));
    EXPECT_TRUE(platform::LogEnabled(2));
    platform::SetLogMinimum(-1);  // glog's flag again (INFO by default)
    EXPECT_TRUE(platform::LogEnabled(0));
}

// A replaced sink is not in use any more when the replacement returns.
TEST(LogRouteSink, ReplacementWaitsForTheLineInTheOldSink) {
    // No limits: what the earlier tests of the program spent of the budget holds nothing back.
    const platform::LogLimits saved = platform::GetLogLimits();
    platform::SetLogLimits(Limits(1, 0, 0));
    std::mutex mutex;
    std::condition_variable cv;
    bool inSink = false;
    bool release = false;
    platform::SetLogRouteSink([&](int, const char*, int, const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        inSink = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    std::thread logger([] { platform::LogEmit(0, __FILE__, __LINE__, "slow"); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return inSink; });
    }
    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        platform::SetLogRouteSink(nullptr);
        replaced = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(replaced.load()) << "returned while the old sink still ran";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    logger.join();
    replacer.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_FALSE(platform::LogRouteHasSink());
    platform::SetLogLimits(saved);
}

}  // namespace
