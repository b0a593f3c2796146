// qxmp-host's log writer: glog's own line format, order across threads, the bounded queue,
// Stop and FATAL lines written before they return.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/HostLog.h"
#include "host/LogWriter.h"

namespace {

using qxhost::LogWriter;

// A scratch file the writer writes to; read back whole.
class ScratchFile {
public:
    ScratchFile() {
        char pattern[] = "/tmp/qx-logwriter-XXXXXX";
        fd_ = ::mkstemp(pattern);
        path_ = pattern;
    }
    ~ScratchFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::FILE* f = std::fopen(path_.c_str(), "r");
        if (f == nullptr) return lines;
        std::string current;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c == '\n') {
                lines.push_back(current);
                current.clear();
            } else {
                current.push_back(static_cast<char>(c));
            }
        }
        std::fclose(f);
        EXPECT_TRUE(current.empty()) << "a line without its newline: " << current;
        return lines;
    }

private:
    int fd_ = -1;
    std::string path_;
};

void Send(LogWriter& writer, google::LogSeverity severity, const std::string& text) {
    writer.send(severity, "/src/session/QXMediaPlaySession.cpp", "QXMediaPlaySession.cpp", 77,
                google::LogMessageTime(), text.data(), text.size());
}

// Formats what it is sent the way the writer does, for the logging thread.
class FormattingSink : public google::LogSink {
public:
    void send(google::LogSeverity severity, const char*, const char* baseFilename, int line,
              const google::LogMessageTime& time, const char* message,
              std::size_t length) override {
        lines.push_back(LogWriter::Format(
            FLAGS_log_prefix ? LogWriter::Prefix::kGlog : LogWriter::Prefix::kNone, severity,
            baseFilename, line, time, static_cast<unsigned int>(syscall(SYS_gettid)), message,
            length));
    }
    std::vector<std::string> lines;
};

// The very bytes glog writes to standard error for the same lines (glog hands a sink the
// line's own time), whatever the severity and prefix settings.
TEST(LogWriterTest, FormatsLinesAsGlogWritesThemToStandardError) {
    // Before InitGoogleLogging glog writes a line of its own first.
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("test_apps");
    ScratchFile file;
    FormattingSink sink;
    FLAGS_logtostderr = true;
    google::AddLogSink(&sink);
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ::dup2(file.fd(), STDERR_FILENO);
    LOG(INFO) << "QXMediaPlaySession::TryParse: handshark success:1.2.3.4";
    LOG(WARNING) << "QXMediaPlaySession::ProcessHandshark: hand shark timeout";
    FLAGS_log_year_in_prefix = false;
    LOG(ERROR) << "without the year";
    FLAGS_log_year_in_prefix = true;
    FLAGS_log_prefix = false;
    LOG(INFO) << "without a prefix";
    FLAGS_log_prefix = true;
    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    google::RemoveLogSink(&sink);

    const std::vector<std::string> written = file.Lines();
    ASSERT_EQ(written.size(), 4u);
    ASSERT_EQ(sink.lines.size(), 4u);
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(sink.lines[i], written[i] + "\n");
    EXPECT_EQ(written[3], "without a prefix");
}

// Under systemd the lines carry the journal's prefix that HostLog gives glog, and one blank.
TEST(LogWriterTest, FormatsJournalLinesAsHostLogDoes) {
    const google::LogMessageTime time;
    EXPECT_EQ(LogWriter::Format(LogWriter::Prefix::kJournal, google::GLOG_WARNING, "Main.cpp", 42,
                                time, 1234, "text", 4),
              qxhost::JournalPrefix('W', 1234, "Main.cpp", 42) + " text\n");
    EXPECT_EQ(LogWriter::Format(LogWriter::Prefix::kJournal, google::GLOG_ERROR, "x.cpp", 7, time,
                                9, "e", 1),
              "<3>E 9 x.cpp:7] e\n");
}

// Through glog: lines of several threads arrive whole, each thread's in its order, and the
// writer's text carries the logging thread's id, not its own.
TEST(LogWriterTest, LinesOfManyThreadsArriveWholeAndInOrder) {
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("test_apps");
    ScratchFile file;
    static LogWriter* writer = new LogWriter(file.fd());  // glog may hold it until exit
    writer->Install();
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    std::vector<unsigned int> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &tids] {
            tids[t] = static_cast<unsigned int>(syscall(SYS_gettid));
            for (int i = 0; i < kLines; ++i) LOG(INFO) << "thread " << t << " line " << i;
        });
    }
    for (auto& thread : threads) thread.join();
    writer->Stop();

    std::map<int, int> next;
    int count = 0;
    for (const std::string& line : file.Lines()) {
        int t = -1, i = -1;
        const auto at = line.find("] thread ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "] thread %d line %d", &t, &i), 2) << line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
        EXPECT_NE(line.find(" " + std::to_string(tids[t]) + " LogWriterTest.cpp:"),
                  std::string::npos)
            << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogWriterTest, StopWritesWhatIsQueuedAndLaterLinesGoOutDirectly) {
    ScratchFile file;
    LogWriter writer(file.fd());
    writer.Start();
    for (int i = 0; i < 100; ++i) Send(writer, google::GLOG_INFO, "queued " + std::to_string(i));
    writer.Stop();
    std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_NE(lines[i].find("] queued " + std::to_string(i)), std::string::npos) << lines[i];

    Send(writer, google::GLOG_WARNING, "after stop");
    lines = file.Lines();
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines.back()[0], 'W');
    EXPECT_NE(lines.back().find("] after stop"), std::string::npos);
}

// glog aborts right after a FATAL line: the writer has written it, and everything before
// it, when the sink returns.
TEST(LogWriterTest, FatalLineIsWrittenWithEverythingBeforeItWhenTheSinkReturns) {
    ScratchFile file;
    LogWriter writer(file.fd());
    writer.Start();
    for (int i = 0; i < 200; ++i) Send(writer, google::GLOG_INFO, "before " + std::to_string(i));
    Send(writer, google::GLOG_FATAL, "the end");
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines.back()[0], 'F');
    EXPECT_NE(lines.back().find("] the end"), std::string::npos);
    writer.Stop();
}

// A descriptor nobody reads: the queue stops at its bound, the logging thread waits, and
// once the reader comes every line arrives, in order.
TEST(LogWriterTest, QueueIsBoundedWhileTheDescriptorIsStalledAndNoLineIsLost) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_GE(::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 0);
    constexpr std::size_t kBound = 2048;
    constexpr int kLines = 400;  // about 40 KiB: ten times the pipe and the queue together
    LogWriter writer(pipeFds[1], kBound);
    writer.Start();

    std::atomic<int> logged{0};
    std::thread producer([&] {
        const std::string padding(40, 'x');
        for (int i = 0; i < kLines; ++i) {
            Send(writer, google::GLOG_INFO, "line " + std::to_string(i) + " " + padding);
            logged.fetch_add(1);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(logged.load(), kLines) << "the logging thread never waited for room";
    EXPECT_LE(writer.HighWaterBytes(), kBound);

    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    producer.join();
    writer.Stop();
    ::close(pipeFds[1]);
    reader.join();
    ::close(pipeFds[0]);

    EXPECT_LE(writer.HighWaterBytes(), kBound);
    std::istringstream in(received);
    int expected = 0;
    for (std::string line; std::getline(in, line); ++expected)
        ASSERT_NE(line.find("] line " + std::to_string(expected) + " "), std::string::npos) << line;
    EXPECT_EQ(expected, kLines);
}

}  // namespace
