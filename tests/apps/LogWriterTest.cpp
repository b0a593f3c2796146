// qxmp-host's log writer: glog's own line format, order across threads, the bounded queue
// that drops rather than waits, Stop within its limit, FATAL lines written before they return,
// the journal's native entries.
// glog's set-up with a line prefix is declared only when this is defined.
#define GLOG_CUSTOM_PREFIX_SUPPORT 1
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/HostLog.h"
#include "host/LogWriter.h"
#include "platform/LogRoute.h"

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
    // Before InitGoogleLogging glog writes a line of its own first; another test of this
    // program may have set glog up with the journal's prefix.
    if (google::IsGoogleLoggingInitialized()) google::ShutdownGoogleLogging();
    google::InitGoogleLogging("test_apps", nullptr, nullptr);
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
    auto* writer = new LogWriter(file.fd());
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
    delete writer;  // no longer a sink: later lines do not reach the closed file

    std::map<int, int> next;
    int count = 0;
    for (const std::string& line : file.Lines()) {
        int t = -1, i = -1;
        const auto at = line.find("] thread ");
        if (at == std::string::npos) continue;  // a line of the library's own threads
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

// Once installed, the host's own glog lines on a session's thread meet that session's limit,
// as the library's lines do.
TEST(LogWriterTest, HostLinesOnASessionThreadMeetItsLimit) {
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("test_apps");
    ScratchFile file;
    const platform::LogLimits saved = platform::GetLogLimits();
    platform::LogLimits limits;
    limits.sourceBurst = 2;
    limits.sourceRate = 1;
    limits.hostBudget = 0;
    platform::SetLogLimits(limits);
    auto* writer = new LogWriter(file.fd());
    writer->Install();
    std::thread session([] {
        platform::LogSource source("10.0.0.7");
        for (int i = 0; i < 10; ++i) LOG(INFO) << "session " << 1 << ": callback " << i;
    });
    session.join();
    writer->Stop();
    delete writer;
    platform::SetLogLimits(saved);

    std::vector<std::string> texts;
    for (const std::string& line : file.Lines()) {
        const auto at = line.find("] ");
        if (at != std::string::npos && line.find("LogWriterTest.cpp") != std::string::npos)
            texts.push_back(line.substr(at + 2));
        if (line.find("] suppressed ") != std::string::npos) texts.push_back(line.substr(at + 2));
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"session 1: callback 0", "session 1: callback 1",
                                        "suppressed 8 lines from 10.0.0.7 in the last 1 s"}));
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

// A pipe that holds at most `bytes`, read whole on demand.
class SmallPipe {
public:
    explicit SmallPipe(int bytes = 4096) {
        EXPECT_EQ(::pipe(fds_), 0);
        EXPECT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, bytes), 0);
    }
    ~SmallPipe() {
        CloseWriteEnd();
        ::close(fds_[0]);
    }
    int WriteEnd() const { return fds_[1]; }
    void CloseWriteEnd() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Everything until the write end is closed.
    std::string ReadAll() {
        std::string received;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
        return received;
    }

private:
    int fds_[2] = {-1, -1};
};

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A descriptor nobody reads: the logging thread never waits, the queue stays within its bound,
// the lines that did not fit are counted, and the count goes out, in its place, once there is
// room again.
TEST(LogWriterTest, StalledDescriptorDropsAndCountsLinesInsteadOfWaiting) {
    SmallPipe pipe;
    constexpr std::size_t kBound = 2048;
    constexpr int kLines = 400;  // about 40 KiB: ten times the pipe and the queue together
    LogWriter writer(pipe.WriteEnd(), kBound);
    writer.Start();
    const std::string padding(40, 'x');
    // Nobody reads yet: were the logging thread to wait for room, this would never end.
    for (int i = 0; i < kLines; ++i)
        Send(writer, google::GLOG_INFO, "line " + std::to_string(i) + " " + padding);
    EXPECT_LE(writer.HighWaterBytes(), kBound);
    const std::uint64_t dropped = writer.Dropped();
    EXPECT_GT(dropped, 0u);

    std::string received;
    std::thread reader([&] { received = pipe.ReadAll(); });
    // Once the reader has made room, a line fits again (a line that does not yet is dropped
    // and counted too).
    for (;;) {
        const std::uint64_t before = writer.Dropped();
        Send(writer, google::GLOG_WARNING, "after the stall");
        if (writer.Dropped() == before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::uint64_t total = writer.Dropped();
    writer.Stop();
    pipe.CloseWriteEnd();
    reader.join();

    // Each stretch of dropped lines is told once, just before the next line that fit; the
    // counts add up to every line dropped.
    const std::vector<std::string> lines = SplitLines(received);
    int last = -1;
    int kept = 0;
    std::size_t notices = 0;
    std::uint64_t told = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int n = -1;
        const auto at = lines[i].find("] line ");
        if (at != std::string::npos) {
            ASSERT_EQ(std::sscanf(lines[i].c_str() + at, "] line %d", &n), 1);
            EXPECT_GT(n, last) << "out of order";
            last = n;
            ++kept;
            continue;
        }
        const auto notice = lines[i].find(" log lines dropped: the log could not keep up");
        if (notice == std::string::npos) continue;
        ++notices;
        EXPECT_EQ(lines[i][0], 'W');
        const auto count = lines[i].rfind("] ", notice);
        ASSERT_NE(count, std::string::npos) << lines[i];
        told += std::stoull(lines[i].substr(count + 2));
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].find("dropped"), std::string::npos) << "two notices in a row";
    }
    EXPECT_GE(notices, 1u);
    EXPECT_EQ(told, total);
    EXPECT_EQ(static_cast<std::uint64_t>(kLines - kept), dropped);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("] after the stall"), std::string::npos) << lines.back();
    EXPECT_EQ(static_cast<std::size_t>(kept) + notices + 1, lines.size());
}

// Stop waits for a stalled descriptor only so long; what is still queued is counted as lost
// and said so in a last line once the descriptor takes it; later lines are dropped, not
// written on the logging thread (which would hang it).
TEST(LogWriterTest, StopEndsInItsLimitWhateverTheDescriptorDoes) {
    SmallPipe pipe;
    LogWriter writer(pipe.WriteEnd());
    writer.Start();
    const std::string padding(200, 'y');
    for (int i = 0; i < 100; ++i) Send(writer, google::GLOG_INFO, "queued " + padding);
    const auto start = std::chrono::steady_clock::now();
    writer.Stop(std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_GE(took, std::chrono::milliseconds(250));
    const std::uint64_t lost = writer.Dropped();
    EXPECT_GT(lost, 0u);
    Send(writer, google::GLOG_INFO, "after the stop");  // returns at once
    EXPECT_EQ(writer.Dropped(), lost + 1);

    std::thread reader([&] {
        const std::string received = pipe.ReadAll();
        EXPECT_EQ(received.find("after the stop"), std::string::npos);
    });
    pipe.CloseWriteEnd();
    reader.join();
}

// The library's lines (the road's sink) come out as glog would write them: glog's prefix
// with the logging thread's id and the file's base name, the text unchanged.
TEST(LogWriterTest, LibraryLinesGetGlogsFormWithoutGlog) {
    ScratchFile file;
    LogWriter writer(file.fd());
    writer.Start();
    unsigned int tid = 0;
    std::thread logger([&] {
        tid = static_cast<unsigned int>(syscall(SYS_gettid));
        writer.Take(0, "/work/src/session/QXFrameLogger.cpp", 11,
                    "FrameLogger::LogReceivedFrame: \nRecv <10.0.0.5>(851)");
    });
    logger.join();
    writer.Stop();
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("I\\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +" + std::to_string(tid) +
                             " QXFrameLogger\\.cpp:11\\] FrameLogger::LogReceivedFrame: ")))
        << lines[0];
    EXPECT_EQ(lines[1], "Recv <10.0.0.5>(851)");
}

// Under the journal a line is one entry of the native protocol, its line break inside it.
TEST(LogWriterTest, JournalGetsOneEntryPerLineItsBreakInside) {
    char folder[] = "/tmp/qx-journal-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/socket";
    const int journal = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ScratchFile file;
    LogWriter writer(file.fd());
    writer.UseJournalSocket(path, "qxmp-host");
    writer.Start();
    writer.Take(0, "/src/session/QXFrameLogger.cpp", 11,
                "FrameLogger::LogReceivedFrame: \nRecv <10.0.0.5>(851)");
    Send(writer, google::GLOG_WARNING, "one line");
    writer.Stop();

    std::vector<std::string> entries;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(journal, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        entries.emplace_back(buffer, static_cast<std::size_t>(n));
    ::close(journal);
    ::unlink(path.c_str());
    ::rmdir(folder);
    ASSERT_EQ(entries.size(), 2u);
    const std::string tid = std::to_string(syscall(SYS_gettid));
    const std::string message = "I " + tid +
                                " QXFrameLogger.cpp:11] FrameLogger::LogReceivedFrame: "
                                "\nRecv <10.0.0.5>(851)";
    EXPECT_EQ(entries[0],
              qxhost::JournalEntry('I', "qxmp-host", "QXFrameLogger.cpp", 11,
                                   static_cast<unsigned int>(syscall(SYS_gettid)), message));
    EXPECT_NE(entries[1].find("PRIORITY=4\n"), std::string::npos);
    EXPECT_NE(entries[1].find("\nMESSAGE=W " + tid + " QXMediaPlaySession.cpp:77] one line\n"),
              std::string::npos);
    EXPECT_TRUE(file.Lines().empty()) << "the journal took every line";
}

// The native protocol's fields, byte for byte; a value with a line break goes with its length.
TEST(LogWriterTest, JournalEntryFieldsAreTheNativeProtocols) {
    EXPECT_EQ(qxhost::JournalEntry('E', "qxmp-host", "x.cpp", 7, 9, "E 9 x.cpp:7] bad"),
              "PRIORITY=3\nSYSLOG_IDENTIFIER=qxmp-host\nCODE_FILE=x.cpp\nCODE_LINE=7\nTID=9\n"
              "MESSAGE=E 9 x.cpp:7] bad\n");
    const std::string twoLines = "a\nb";
    EXPECT_EQ(qxhost::JournalEntry('I', "", "y.cpp", 1, 2, twoLines),
              std::string("PRIORITY=6\nCODE_FILE=y.cpp\nCODE_LINE=1\nTID=2\nMESSAGE\n") +
                  std::string("\x03\0\0\0\0\0\0\0", 8) + "a\nb\n");
}

}  // namespace
