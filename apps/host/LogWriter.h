// The host's log output off the logging threads: a glog sink that formats each line the
// way glog's own standard-error output does and hands it to a writer thread, so a session
// thread that logs never waits on the write to the log's descriptor.
//
// Lines leave in the order glog passed them to the sink (glog calls sinks under its own
// lock). The queue is bounded (kMaxQueuedBytes): a thread that logs while the writer is that
// far behind waits for room, so a stalled descriptor costs time, never memory or lines.
// A FATAL line returns only once it and everything before it are written (glog aborts
// right after). Stop writes what is queued and ends the thread; from then on, and when the
// thread cannot be started, lines are written on the logging thread itself.
//
// glog set-up that goes with it (Install): no log files, nothing written to standard error
// by glog directly, this sink registered, and glog's own prefix off: the sink writes the
// same prefix itself from what glog hands it (glog's usual one, or the journal's of
// HostLog.h), so the logging thread is spared glog's formatting of it and a gettid system
// call per line. The sink object must outlive every
// thread that may log: qxmp-host keeps it until the process ends.
//
// Threads: send and WaitTillSent on any thread (glog's), Install, Stop and the destructor on
// the owner's. mutex_ guards queue_, queuedBytes_, the counters and the two flags.
#pragma once

#include <glog/logging.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxhost {

class LogWriter : public google::LogSink {
public:
    static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

    // The line prefix: none, glog's usual one, or the journal's (HostLog.h).
    enum class Prefix { kNone, kGlog, kJournal };

    // fd: where lines go (not owned; standard error in qxmp-host). maxQueuedBytes: the
    // queue's bound (tests use small ones).
    explicit LogWriter(int fd, std::size_t maxQueuedBytes = kMaxQueuedBytes);
    ~LogWriter() override;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Sets glog up to write through this sink only (see above) and starts the writer. Call
    // after google::InitGoogleLogging, before other threads log. `prefix` is the form glog
    // was set up to write (kGlog is taken as kNone when glog's log_prefix flag is off).
    void Install(Prefix prefix = Prefix::kGlog);
    // Starts the writer thread only (Install does it too); a second call does nothing.
    void Start();
    // Writes what is queued, ends the writer thread; later lines are written directly.
    void Stop();

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
              int line, const google::LogMessageTime& time, const char* message,
              std::size_t messageLength) override;

    // The line as glog writes it to standard error (the prefix, the text, a newline), for
    // the thread `tid`.
    static std::string Format(Prefix prefix, google::LogSeverity severity, const char* baseFilename,
                              int line, const google::LogMessageTime& time, unsigned int tid,
                              const char* message, std::size_t messageLength);

    // The most bytes that were queued at once (tests).
    std::size_t HighWaterBytes();

private:
    void Run();
    void WriteAll(const std::string& text);

    const int fd_;
    const std::size_t maxQueuedBytes_;
    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: lines to write or Stop
    std::condition_variable changed_;  // the loggers: room in the queue, lines written
    std::vector<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t highWaterBytes_ = 0;
    std::uint64_t queued_ = 0;    // lines queued so far
    std::uint64_t written_ = 0;   // lines written so far, in queue order
    bool writerWaiting_ = false;  // asleep until woken: a new line must notify
    // The prefix the lines get; glog's own is off once Install has run.
    std::atomic<Prefix> prefix_{Prefix::kGlog};
    bool prefixTaken_ = false;  // Install has read glog's setting
    bool running_ = false;      // the writer thread takes the lines
    bool stopping_ = false;
    std::thread thread_;
    // Serialises direct writes (no writer thread) so that lines do not interleave.
    std::mutex directMutex_;
};

}  // namespace qxhost
