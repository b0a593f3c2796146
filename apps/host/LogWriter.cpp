#include "host/LogWriter.h"

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "host/HostLog.h"
#include "platform/LogRoute.h"

namespace qxhost {
namespace {

// How long the writer looks again for more lines after a batch before it goes to sleep and
// asks to be woken: lines that come in meanwhile cost their thread no wake-up call.
constexpr auto kLinger = std::chrono::milliseconds(5);
// How long the writer waits for a stalled descriptor before it looks whether Stop gave up.
constexpr int kWritableSliceMs = 50;
// Written in pieces no larger than a pipe takes at once, so a write after poll never blocks.
constexpr std::size_t kPiece = 4096;
// What a queued line costs besides its text (its prefix, the entry).
constexpr std::size_t kEntryOverhead = 64;

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::tm LocalTime(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return local;
}

char SeverityLetter(int severity) {
    return severity >= 0 && severity < google::NUM_SEVERITIES
               ? google::GetLogSeverityName(severity)[0]
               : '?';
}

// The writer Install made the host's (never destroyed: qxmp-host keeps it until exit).
std::atomic<LogWriter*> gInstalled{nullptr};

std::string DropText(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " log line" : " log lines") +
           " dropped: the log could not keep up";
}

}  // namespace

LogCounts HostLogCounts() {
    LogCounts counts;
    counts.suppressed = platform::LogSuppressedCount();
    if (LogWriter* writer = gInstalled.load()) counts.dropped = writer->Dropped();
    return counts;
}

LogWriter::LogWriter(int fd, std::size_t maxQueuedBytes)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes == 0 ? 1 : maxQueuedBytes) {}

LogWriter::~LogWriter() {
    LogWriter* self = this;
    if (gInstalled.compare_exchange_strong(self, nullptr)) {
        platform::SetLogRouteSink(nullptr);
        google::RemoveLogSink(this);
    }
    Stop();
#ifndef _WIN32
    if (journalFd_ >= 0) ::close(journalFd_);
#endif
}

void LogWriter::Install(Prefix prefix) {
    // No log files (an empty base name turns a severity's file off) and nothing written to
    // standard error by glog itself: every line takes this sink's road, so their order holds.
    FLAGS_logtostderr = false;
    FLAGS_logtostdout = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    for (int s = 0; s < google::NUM_SEVERITIES; ++s) google::SetLogDestination(s, "");
    prefix_ = FLAGS_log_prefix ? prefix : Prefix::kNone;
    FLAGS_log_prefix = false;
    Start();
    gInstalled.store(this);
    routed_.store(true);
    google::AddLogSink(this);
    platform::SetLogRouteSink(
        [this](int severity, const char* file, int line, const std::string& text) {
            Take(severity, file, line, text);
        });
}

void LogWriter::UseJournalSocket(const std::string& path, const std::string& identifier) {
#ifndef _WIN32
    if (journalFd_ < 0) journalFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    journalPath_ = path;
    identifier_ = identifier;
#else
    (void)path;
    (void)identifier;
#endif
}

void LogWriter::Start() {
    QX::MutexLock lock(mutex_);
    if (running_ || stopping_) return;
    try {
        thread_ = std::thread(&LogWriter::Run, this);
        running_ = true;
    } catch (const std::system_error&) {
        // Without the thread every line is written where it is logged, as glog would.
    }
}

void LogWriter::Stop(std::chrono::milliseconds limit) {
    {
        QX::MutexLock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (!lock.WaitUntil(changed_, deadline, [&]() QX_REQUIRES(mutex_) { return !running_; })) {
            // The descriptor does not take the lines: what is queued is lost, and so is
            // every later line.
            abandoned_ = true;
            giveUp_.store(true);
            dropped_ += queue_.size();
            unreported_ += queue_.size();
            queue_.clear();
            queuedBytes_ = 0;
            changed_.notify_all();
        }
    }
    if (thread_.joinable()) thread_.join();
    std::uint64_t lost = 0;
    {
        QX::MutexLock lock(mutex_);
        if (!abandoned_) return;
        lost = unreported_;
        unreported_ = 0;
    }
    // The last word, if the descriptor takes it now.
    if (lost == 0 || !Writable(fd_, kWritableSliceMs)) return;
    const std::string last = Render(DropNotice(lost), prefix_);
    QX::MutexLock direct(directMutex_);
    const auto ignored = ::write(fd_, last.data(), static_cast<unsigned int>(last.size()));
    (void)ignored;
}

std::string LogWriter::Format(Prefix prefix, google::LogSeverity severity, const char* baseFilename,
                              int line, const google::LogMessageTime& time, unsigned int tid,
                              const char* message, std::size_t messageLength) {
    return Render(Entry{severity, baseFilename, line, tid,
                        static_cast<std::int64_t>(time.timestamp()) * 1000000 + time.usec(),
                        std::string(message, messageLength)},
                  prefix);
}

std::string LogWriter::Render(const Entry& entry, Prefix prefix) {
    std::string out;
    out.reserve(64 + entry.text.size());
    if (prefix == Prefix::kJournal) {
        out.append(JournalPrefix(SeverityLetter(entry.severity), static_cast<int>(entry.tid),
                                 entry.file, entry.line));
        out.push_back(' ');
    } else if (prefix == Prefix::kGlog) {
        const std::time_t seconds = static_cast<std::time_t>(entry.micros / 1000000);
        platform::AppendGlogPrefix(out, entry.severity, LocalTime(seconds),
                                   static_cast<long>(entry.micros % 1000000),
                                   FLAGS_log_year_in_prefix, entry.tid, entry.file, entry.line);
    }
    out.append(entry.text);
    out.push_back('\n');
    return out;
}

LogWriter::Entry LogWriter::DropNotice(std::uint64_t count) const {
    return Entry{google::GLOG_WARNING,    "LogWriter.cpp", __LINE__,
                 platform::LogThreadId(), NowMicros(),     DropText(count)};
}

void LogWriter::Take(int severity, const char* file, int line, const std::string& text) {
    Queue(Entry{severity, platform::LogBaseName(file), line, platform::LogThreadId(), NowMicros(),
                text});
}

void LogWriter::send(google::LogSeverity severity, const char* /*fullFilename*/,
                     const char* baseFilename, int line, const google::LogMessageTime& time,
                     const char* message, std::size_t messageLength) {
    // The host's own lines meet the same limits as the library's once the writer is the
    // host's: a session's callbacks log on its thread, against its limit.
    if (routed_.load(std::memory_order_relaxed)) {
        std::string summary;
        if (!platform::LogAdmit(severity, messageLength, summary)) return;
        if (!summary.empty()) Take(google::GLOG_WARNING, __FILE__, __LINE__, summary);
    }
    Queue(Entry{severity, baseFilename != nullptr ? baseFilename : "", line,
                platform::LogThreadId(),
                static_cast<std::int64_t>(time.timestamp()) * 1000000 + time.usec(),
                std::string(message, messageLength)});
}

void LogWriter::Queue(Entry entry) {
    const bool fatal = entry.severity >= google::GLOG_FATAL;
    const std::size_t size = entry.text.size() + kEntryOverhead;

    QX::MutexLock lock(mutex_);
    if (abandoned_) {
        ++dropped_;
        if (!fatal) return;
    }
    const auto fits = [&]() QX_REQUIRES(mutex_) {
        // A line larger than the whole bound still goes, once the queue is empty.
        return queuedBytes_ == 0 || queuedBytes_ + size <= maxQueuedBytes_;
    };
    // A FATAL line waits for room and for its writing, but no longer than a stop would: on
    // a descriptor that takes nothing the process must still end.
    const auto fatalDeadline = std::chrono::steady_clock::now() + kStopLimit;
    if (running_ && !stopping_ && !fits()) {
        if (!fatal) {
            ++dropped_;
            ++unreported_;
            return;
        }
        if (!lock.WaitUntil(changed_, fatalDeadline, [&]() QX_REQUIRES(mutex_) {
                return !running_ || stopping_ || fits();
            })) {
            ++dropped_;
            ++unreported_;
            return;
        }
    }
    if (!running_ || stopping_) {
        // After the lines the stopping writer still has: the order holds across Stop.
        lock.Wait(changed_, [&]() QX_REQUIRES(mutex_) { return !running_; });
        if (abandoned_) return;
        lock.Unlock();
        QX::MutexLock direct(directMutex_);
        WriteAll(Render(entry, prefix_));
        return;
    }
    if (unreported_ > 0) {
        Entry notice = DropNotice(unreported_);
        unreported_ = 0;
        queuedBytes_ += notice.text.size() + kEntryOverhead;
        queue_.push_back(std::move(notice));
        ++queued_;
    }
    queuedBytes_ += size;
    if (queuedBytes_ > highWaterBytes_) highWaterBytes_ = queuedBytes_;
    queue_.push_back(std::move(entry));
    const std::uint64_t mine = ++queued_;
    // A writer that lingers looks again by itself; one past half the bound is told now.
    if (writerWaiting_ || fatal || queuedBytes_ > maxQueuedBytes_ / 2) wake_.notify_one();
    if (fatal) {
        // glog aborts once this returns: everything up to this line is written first.
        lock.WaitUntil(changed_, fatalDeadline,
                       [&]() QX_REQUIRES(mutex_) { return written_ >= mine || !running_; });
    }
}

std::size_t LogWriter::HighWaterBytes() {
    QX::MutexLock lock(mutex_);
    return highWaterBytes_;
}

std::uint64_t LogWriter::Dropped() {
    QX::MutexLock lock(mutex_);
    return dropped_;
}

void LogWriter::Run() {
    std::vector<Entry> batch;
    QX::MutexLock lock(mutex_);
    bool lingered = true;
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            if (!lingered) {
                lingered = true;
                lock.WaitFor(wake_, kLinger,
                             [&]() QX_REQUIRES(mutex_) { return !queue_.empty() || stopping_; });
                continue;
            }
            writerWaiting_ = true;
            lock.Wait(wake_, [&]() QX_REQUIRES(mutex_) { return !queue_.empty() || stopping_; });
            writerWaiting_ = false;
            continue;
        }
        batch.swap(queue_);
        queuedBytes_ = 0;
        changed_.notify_all();  // room again
        lock.Unlock();

        bool done;
        {
            QX::MutexLock direct(directMutex_);
            done = Output(batch);
        }

        lock.Lock();
        if (!done) break;  // Stop gave up on the descriptor
        written_ += batch.size();
        batch.clear();
        lingered = false;
        changed_.notify_all();  // a FATAL line may wait for this
    }
    if (giveUp_.load()) {
        // The batch under way when Stop gave up: some of it may be out, it counts as lost.
        dropped_ += batch.size();
        unreported_ += batch.size();
    }
    running_ = false;
    changed_.notify_all();
}

bool LogWriter::Output(const std::vector<Entry>& batch) {
    std::string out;
    for (const Entry& entry : batch) {
        if (journalFd_ >= 0 && SendJournal(entry)) continue;
        if (giveUp_.load()) return false;
        out += Render(entry, prefix_);
        // Flushed as it grows, so that a line sent to the journal keeps its place.
        if (out.size() >= kPiece || journalFd_ >= 0) {
            if (!WriteAll(out)) return false;
            out.clear();
        }
    }
    return WriteAll(out);
}

bool LogWriter::Writable(int fd, int timeoutMs) {
#ifdef _WIN32
    (void)fd;
    (void)timeoutMs;
    return true;
#else
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    return n != 0;  // an error is for the write to report
#endif
}

bool LogWriter::WaitWritable(int fd) {
    for (;;) {
        if (giveUp_.load()) return false;
        if (Writable(fd, kWritableSliceMs)) return true;
    }
}

bool LogWriter::WriteAll(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        if (!WaitWritable(fd_)) return false;
        const std::size_t piece = left < kPiece ? left : kPiece;
        const auto n = ::write(fd_, data, static_cast<unsigned int>(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) continue;
        // Nowhere to report a failing log descriptor; the lines are dropped.
        if (n <= 0) return true;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool LogWriter::SendJournal(const Entry& entry) {
#ifdef _WIN32
    (void)entry;
    return false;
#else
    const std::string message = JournalPrefix(SeverityLetter(entry.severity),
                                              static_cast<int>(entry.tid), entry.file, entry.line)
                                    .substr(3) +  // the priority is a field of its own
                                " " +
                                entry.text;
    const std::string datagram = JournalEntry(SeverityLetter(entry.severity), identifier_,
                                              entry.file, entry.line, entry.tid, message);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (journalPath_.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, journalPath_.c_str(), journalPath_.size() + 1);
    for (;;) {
        const ssize_t n =
            ::sendto(journalFd_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == ENOBUFS) {
            if (!WaitWritable(journalFd_)) return true;  // given up: counted by Stop
            continue;
        }
        // Too large for a datagram, or no journal there: this line takes the descriptor.
        return false;
    }
#endif
}

}  // namespace qxhost
