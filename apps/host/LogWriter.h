// The host's log output off the logging threads: the sink of the library's log road
// (platform/LogRoute.h) and a glog sink for the host's own lines. Each line is queued with its
// time and thread and written by a writer thread in the form glog itself would write to
// standard error (glog's prefix, or the journal's of HostLog.h), so a session thread that logs
// never formats a prefix, takes glog's lock, or waits on the write.
//
// The queue is bounded (kMaxQueuedBytes). A line that finds it full is dropped and counted,
// never waited for: a stalled or slow descriptor costs lines, not time. When there is room
// again, the count goes out first, as a line of its own ("N log lines dropped: the log could
// not keep up"). A FATAL line is the exception: it waits for room and returns only once it and
// everything before it are written (glog aborts right after), or after at most kStopLimit,
// so that the process still ends on a descriptor that takes nothing.
//
// Once installed, the host's glog lines meet the log road's rate limits as the library's do
// (platform::LogAdmit). Lines leave in the order they were queued. Stop writes what is queued and
// ends the thread, but waits at most its limit for a stalled descriptor: what is still queued then
// is counted as dropped, and said so in a last line if the descriptor takes it. After a Stop that
// completed, lines are written on the logging thread itself; after one that ran out of time,
// dropped.
//
// Under the journal (UseJournalSocket) each line is one journal entry sent through the
// journal's native socket, its line breaks inside it (a frame-log line stays one entry); when
// that socket is unusable the lines go to the descriptor as before.
//
// glog set-up that goes with it (Install): no log files, nothing written to standard error by
// glog directly, this sink registered, glog's own prefix off (the writer writes it). The object
// must outlive every thread that may log: qxmp-host keeps it until the process ends.
//
// Threads: Take, send and the counters on any thread; Install, UseJournalSocket, Start, Stop
// and the destructor on the owner's. mutex_ guards the queue and its counters and flags.
#pragma once

#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace qxhost {

// What the host's log held back so far, for its metrics: lines the rate limits suppressed
// (platform/LogRoute.h) and lines the installed writer dropped (its queue was full, or Stop
// ran out of time). Any thread; zero dropped before a writer is installed.
struct LogCounts {
    std::uint64_t suppressed = 0;
    std::uint64_t dropped = 0;
};
LogCounts HostLogCounts();

class LogWriter : public google::LogSink {
public:
    static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
    // How long Stop waits for a descriptor that does not take the lines.
    static constexpr std::chrono::milliseconds kStopLimit{1000};

    // The line prefix: none, glog's usual one, or the journal's (HostLog.h).
    enum class Prefix { kNone, kGlog, kJournal };

    // fd: where lines go (not owned; standard error in qxmp-host). maxQueuedBytes: the
    // queue's bound (tests use small ones).
    explicit LogWriter(int fd, std::size_t maxQueuedBytes = kMaxQueuedBytes);
    ~LogWriter() override;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Sets glog up to write through this sink only (see above), makes this writer the sink of
    // the library's log road, and starts the writer. Call after google::InitGoogleLogging,
    // before other threads log. `prefix` is the form glog was set up to write (kGlog is taken
    // as kNone when glog's log_prefix flag is off).
    void Install(Prefix prefix = Prefix::kGlog);
    // Sends each line as one entry to the journal's native socket at `path`, tagged with
    // `identifier`, instead of writing it to the descriptor. Before Start.
    void UseJournalSocket(const std::string& path, const std::string& identifier);
    // Starts the writer thread only (Install does it too); a second call does nothing.
    void Start();
    // Writes what is queued, waiting at most `limit`, and ends the writer thread.
    void Stop(std::chrono::milliseconds limit = kStopLimit);

    // A line of the library's log road (its sink).
    void Take(int severity, const char* file, int line, const std::string& text);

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
    // Lines dropped so far: the queue was full, or Stop ran out of time.
    std::uint64_t Dropped();

private:
    struct Entry {
        int severity;
        const char* file;  // base name, static text
        int line;
        unsigned int tid;
        std::int64_t micros;  // since the epoch
        std::string text;
    };

    void Queue(Entry entry);
    void Run();
    static std::string Render(const Entry& entry, Prefix prefix);
    Entry DropNotice(std::uint64_t count) const;
    // Write or send, a piece at a time while the descriptor takes them; false once abandoned.
    bool Output(const std::vector<Entry>& batch);
    bool WriteAll(const std::string& text);
    bool SendJournal(const Entry& entry);
    bool WaitWritable(int fd);  // false once Stop gave up
    static bool Writable(int fd, int timeoutMs);

    const int fd_;
    const std::size_t maxQueuedBytes_;
    QX::Mutex mutex_ QX_ACQUIRED_BEFORE(directMutex_);
    std::condition_variable wake_;     // the writer: lines to write or Stop
    std::condition_variable changed_;  // room in the queue, lines written, the writer ended
    std::vector<Entry> queue_ QX_GUARDED_BY(mutex_);
    std::size_t queuedBytes_ QX_GUARDED_BY(mutex_) = 0;
    std::size_t highWaterBytes_ QX_GUARDED_BY(mutex_) = 0;
    std::uint64_t queued_ QX_GUARDED_BY(mutex_) = 0;      // lines queued so far
    std::uint64_t written_ QX_GUARDED_BY(mutex_) = 0;     // lines written so far, in queue order
    std::uint64_t dropped_ QX_GUARDED_BY(mutex_) = 0;     // lines dropped so far
    std::uint64_t unreported_ QX_GUARDED_BY(mutex_) = 0;  // dropped, not said yet
    bool writerWaiting_ QX_GUARDED_BY(mutex_) =
        false;                                    // asleep until woken: a new line must notify
    Prefix prefix_ = Prefix::kGlog;               // set before the writer starts
    bool running_ QX_GUARDED_BY(mutex_) = false;  // the writer thread takes the lines
    bool stopping_ QX_GUARDED_BY(mutex_) = false;
    bool abandoned_ QX_GUARDED_BY(mutex_) = false;  // Stop ran out of time: lines are dropped
    std::atomic<bool> giveUp_{false};               // the writer stops writing at once
    std::atomic<bool> routed_{false};               // Install ran: glog lines meet the limits
    // The journal's socket (-1: none) and its address; set before the writer starts.
    int journalFd_ = -1;
    std::string journalPath_;
    std::string identifier_;
    // Started under mutex_ by Start; joined by Stop on the owner's thread, without it.
    std::thread thread_;
    // Serialises direct writes (no writer thread) so that lines do not interleave.
    QX::Mutex directMutex_;
};

}  // namespace qxhost
