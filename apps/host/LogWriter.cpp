#include "host/LogWriter.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <system_error>

#include "host/HostLog.h"

namespace qxhost {
namespace {

// How long the writer looks again for more lines after a batch before it goes to sleep and
// asks to be woken: lines that come in meanwhile cost their thread no wake-up call.
constexpr auto kLinger = std::chrono::milliseconds(5);

unsigned int ThreadId() {
    // glog's own prefix shows the kernel's thread id; it never changes for a thread.
#ifdef _WIN32
    thread_local const unsigned int tid = static_cast<unsigned int>(::GetCurrentThreadId());
#else
    thread_local const unsigned int tid = static_cast<unsigned int>(syscall(SYS_gettid));
#endif
    return tid;
}

void AppendDigits(std::string& out, unsigned long value, int width, char fill) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 24);
    for (int i = n; i < width; ++i) out.push_back(fill);
    while (n > 0) out.push_back(digits[--n]);
}

void AppendNumber(std::string& out, long value, int width, char fill) {
    if (value < 0) {
        out.push_back('-');
        AppendDigits(out, static_cast<unsigned long>(-value), width - 1, fill);
        return;
    }
    AppendDigits(out, static_cast<unsigned long>(value), width, fill);
}

}  // namespace

LogWriter::LogWriter(int fd, std::size_t maxQueuedBytes)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes == 0 ? 1 : maxQueuedBytes) {}

LogWriter::~LogWriter() {
    Stop();
}

void LogWriter::Install(Prefix prefix) {
    // No log files (an empty base name turns a severity's file off) and nothing written to
    // standard error by glog itself: every line takes this sink's road, so their order holds.
    FLAGS_logtostderr = false;
    FLAGS_logtostdout = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    for (int s = 0; s < google::NUM_SEVERITIES; ++s) google::SetLogDestination(s, "");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!prefixTaken_) prefix_.store(FLAGS_log_prefix ? prefix : Prefix::kNone);
        prefixTaken_ = true;
        FLAGS_log_prefix = false;
    }
    Start();
    google::AddLogSink(this);
}

void LogWriter::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || stopping_) return;
    try {
        thread_ = std::thread(&LogWriter::Run, this);
        running_ = true;
    } catch (const std::system_error&) {
        // Without the thread every line is written where it is logged, as glog would.
    }
}

void LogWriter::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string LogWriter::Format(Prefix prefix, google::LogSeverity severity, const char* baseFilename,
                              int line, const google::LogMessageTime& time, unsigned int tid,
                              const char* message, std::size_t messageLength) {
    std::string out;
    out.reserve(64 + messageLength);
    const bool known = severity >= 0 && severity < google::NUM_SEVERITIES;
    const char letter = known ? google::GetLogSeverityName(severity)[0] : '?';
    if (prefix == Prefix::kJournal) {
        // What glog writes with HostLog's custom prefix: the prefix, then one blank.
        out.append(JournalPrefix(letter, static_cast<int>(tid), baseFilename, line));
        out.push_back(' ');
    } else if (prefix == Prefix::kGlog) {
        // glog's prefix: "Lyyyymmdd hh:mm:ss.uuuuuu ttttt file:line] " (the year when
        // log_year_in_prefix is on).
        out.push_back(letter);
        if (FLAGS_log_year_in_prefix) AppendNumber(out, 1900L + time.year(), 4, '0');
        AppendNumber(out, 1L + time.month(), 2, '0');
        AppendNumber(out, time.day(), 2, '0');
        out.push_back(' ');
        AppendNumber(out, time.hour(), 2, '0');
        out.push_back(':');
        AppendNumber(out, (time.min)(), 2, '0');
        out.push_back(':');
        AppendNumber(out, time.sec(), 2, '0');
        out.push_back('.');
        AppendNumber(out, time.usec(), 6, '0');
        out.push_back(' ');
        AppendDigits(out, tid, 5, ' ');
        out.push_back(' ');
        out.append(baseFilename != nullptr ? baseFilename : "");
        out.push_back(':');
        AppendNumber(out, line, 0, '0');
        out.append("] ");
    }
    out.append(message, messageLength);
    out.push_back('\n');
    return out;
}

void LogWriter::send(google::LogSeverity severity, const char* /*fullFilename*/,
                     const char* baseFilename, int line, const google::LogMessageTime& time,
                     const char* message, std::size_t messageLength) {
    std::string text = Format(prefix_.load(std::memory_order_relaxed), severity, baseFilename, line,
                              time, ThreadId(), message, messageLength);
    const bool fatal = severity == google::GLOG_FATAL;

    std::unique_lock<std::mutex> lock(mutex_);
    // A line larger than the whole bound still goes, once the queue is empty.
    changed_.wait(lock, [&] {
        return !running_ || stopping_ || queuedBytes_ == 0 ||
               queuedBytes_ + text.size() <= maxQueuedBytes_;
    });
    if (!running_ || stopping_) {
        // After the lines the stopping writer still has: the order holds across Stop.
        changed_.wait(lock, [&] { return !running_; });
        lock.unlock();
        std::lock_guard<std::mutex> direct(directMutex_);
        WriteAll(text);
        return;
    }
    queuedBytes_ += text.size();
    if (queuedBytes_ > highWaterBytes_) highWaterBytes_ = queuedBytes_;
    queue_.push_back(std::move(text));
    const std::uint64_t mine = ++queued_;
    // A writer that lingers looks again by itself; one past half the bound is told now.
    if (writerWaiting_ || fatal || queuedBytes_ > maxQueuedBytes_ / 2) wake_.notify_one();
    if (fatal) {
        // glog aborts once this returns: everything up to this line is written first.
        changed_.wait(lock, [&] { return written_ >= mine || !running_; });
    }
}

std::size_t LogWriter::HighWaterBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return highWaterBytes_;
}

void LogWriter::Run() {
    std::vector<std::string> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    bool lingered = true;
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            if (!lingered) {
                lingered = true;
                wake_.wait_for(lock, kLinger, [&] { return !queue_.empty() || stopping_; });
                continue;
            }
            writerWaiting_ = true;
            wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            writerWaiting_ = false;
            continue;
        }
        batch.swap(queue_);
        queuedBytes_ = 0;
        changed_.notify_all();  // room again
        lock.unlock();

        std::string out;
        for (const std::string& line : batch) out += line;
        {
            std::lock_guard<std::mutex> direct(directMutex_);
            WriteAll(out);
        }

        lock.lock();
        written_ += batch.size();
        batch.clear();
        lingered = false;
        changed_.notify_all();  // a FATAL line may wait for this
    }
    running_ = false;
    changed_.notify_all();
}

void LogWriter::WriteAll(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        // Nowhere to report a failing log descriptor; the lines are dropped.
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace qxhost
