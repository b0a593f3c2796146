#include "platform/LogRoute.h"

#include <glog/logging.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace platform {
namespace {

// The sink in use. A line holds its holder (users) while it calls the function, so that a
// replacement can wait until no line is in the old one. Holders are kept until the process
// ends (a line may still look at one it loaded just before the replacement); each
// replacement costs one small holder.
struct SinkHolder {
    LogRouteSink sink;
    std::atomic<int> users{0};
};
std::atomic<SinkHolder*> gSink{nullptr};
QX::Mutex gSinkChange;
std::vector<std::unique_ptr<SinkHolder>>* gRetired QX_GUARDED_BY(gSinkChange) = nullptr;

std::atomic<int> gMinimum{-1};
// The limits, read on every line without a lock: a reader sees one whole set of them, never
// part of one SetLogLimits and part of the next (gLimitsVersion is odd while a set is written).
QX::Mutex gLimitsChange;
std::atomic<unsigned> gLimitsVersion{0};
std::atomic<int> gSourceBurst{LogLimits().sourceBurst};
std::atomic<int> gSourceRate{LogLimits().sourceRate};
std::atomic<std::size_t> gHostBudget{LogLimits().hostBudget};
std::atomic<std::uint64_t> gSuppressed{0};

// The host-wide budget, with what it held back of the lines that have no source.
QX::Mutex gBudgetMutex;
LogBudget gBudget QX_GUARDED_BY(gBudgetMutex);
std::uint64_t gHostHeld QX_GUARDED_BY(gBudgetMutex) = 0;
std::atomic<bool> gHostHolding{false};  // gHostHeld > 0, for the path that takes no lock
ClockTime gHostHeldSince QX_GUARDED_BY(gBudgetMutex){};

// Direct writes to standard error (glog not initialised) do not interleave.
QX::Mutex gStderrMutex;

thread_local LogSource* tCurrent = nullptr;

void LocalTimeNow(std::tm& out, long& micros) {
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    micros = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - seconds).count());
    const std::time_t t = static_cast<std::time_t>(seconds.count());
#ifdef _WIN32
    localtime_s(&out, &t);
#else
    localtime_r(&t, &out);
#endif
}

// What glog itself would write for the line while it is not initialised (standard error,
// its prefix), minus the warning it adds then.
void WriteLikeGlog(int severity, const char* file, int line, const std::string& text) {
    std::string out;
    out.reserve(64 + text.size());
    if (FLAGS_log_prefix) {
        std::tm local{};
        long micros = 0;
        LocalTimeNow(local, micros);
        AppendGlogPrefix(out, severity, local, micros, FLAGS_log_year_in_prefix, LogThreadId(),
                         LogBaseName(file), line);
    }
    out += text;
    out += '\n';
    {
        QX::MutexLock lock(gStderrMutex);
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
    }
    if (severity >= google::GLOG_FATAL) std::abort();
}

void Deliver(int severity, const char* file, int line, const std::string& text) {
    SinkHolder* holder = nullptr;
    for (;;) {
        // Sequentially consistent, as the exchange and the count's read in SetLogRouteSink:
        // each side writes one variable and reads the other's, so that either this line sees
        // the new sink or the change sees this line's use of the old one.
        holder = gSink.load();
        if (holder == nullptr) break;
        holder->users.fetch_add(1);
        if (gSink.load() == holder) break;
        holder->users.fetch_sub(1, std::memory_order_acq_rel);  // replaced meanwhile
    }
    if (holder != nullptr) {
        holder->sink(severity, file, line, text);
        holder->users.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    if (google::IsGoogleLoggingInitialized()) {
        google::LogMessage(file, line, severity).stream() << text;
        return;
    }
    WriteLikeGlog(severity, file, line, text);
}

void ClearHostHeld() QX_REQUIRES(gBudgetMutex) {
    gHostHeld = 0;
    gHostHolding.store(false, std::memory_order_relaxed);
}

void AppendNumber(std::string& out, unsigned long value, int width, char fill) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 24);
    for (int i = n; i < width; ++i) out.push_back(fill);
    while (n > 0) out.push_back(digits[--n]);
}

void AppendSigned(std::string& out, long value, int width) {
    if (value < 0) {
        out.push_back('-');
        AppendNumber(out, static_cast<unsigned long>(-value), width - 1, '0');
        return;
    }
    AppendNumber(out, static_cast<unsigned long>(value), width, '0');
}

}  // namespace

void SetLogRouteSink(LogRouteSink sink) {
    SinkHolder* fresh = nullptr;
    if (sink) {
        fresh = new SinkHolder;
        fresh->sink = std::move(sink);
    }
    QX::MutexLock lock(gSinkChange);
    SinkHolder* old = gSink.exchange(fresh);
    if (fresh != nullptr) {
        if (gRetired == nullptr) gRetired = new std::vector<std::unique_ptr<SinkHolder>>;
        gRetired->emplace_back(fresh);  // owned here; lines only borrow it
    }
    if (old == nullptr) return;
    while (old->users.load() != 0) std::this_thread::yield();
    old->sink = nullptr;  // what it captured goes now
}

bool LogRouteHasSink() {
    return gSink.load(std::memory_order_acquire) != nullptr;
}

void SetLogMinimum(int severity) {
    gMinimum.store(std::min(severity, static_cast<int>(google::GLOG_FATAL)),
                   std::memory_order_relaxed);
}

bool LogEnabled(int severity) {
    const int minimum = gMinimum.load(std::memory_order_relaxed);
    if (severity < (minimum < 0 ? FLAGS_minloglevel : minimum)) return false;
    // A session whose limit holds back any line now: this one is counted without being built.
    LogSource* source = tCurrent;
    if (source == nullptr || severity >= google::GLOG_FATAL) return true;
    if (source->HasLineLeft()) return true;
    const LogLimits limits = GetLogLimits();
    if (limits.sourceRate == 0) return true;
    const ClockTime now = ClockNow();
    if (!source->Spent(now, limits)) return true;
    source->Held(now);
    gSuppressed.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void SetLogLimits(const LogLimits& limits) {
    // A reader that sees one of the new values (release here, acquire there) also sees the
    // odd version before it, and tries again. No fences: ThreadSanitizer does not model them.
    QX::MutexLock lock(gLimitsChange);
    const unsigned version = gLimitsVersion.load(std::memory_order_relaxed);
    gLimitsVersion.store(version + 1, std::memory_order_relaxed);
    gSourceBurst.store(std::max(limits.sourceBurst, 1), std::memory_order_release);
    gSourceRate.store(std::max(limits.sourceRate, 0), std::memory_order_release);
    const std::size_t oldBudget =
        gHostBudget.exchange(limits.hostBudget, std::memory_order_acq_rel);
    gLimitsVersion.store(version + 2, std::memory_order_release);
    if (oldBudget != limits.hostBudget) {
        // A budget set anew starts whole: neither the old one's debt nor its savings carry.
        QX::MutexLock budgetLock(gBudgetMutex);
        gBudget = LogBudget();
    }
}

LogLimits GetLogLimits() {
    LogLimits limits;
    for (;;) {
        const unsigned before = gLimitsVersion.load(std::memory_order_acquire);
        limits.sourceBurst = gSourceBurst.load(std::memory_order_acquire);
        limits.sourceRate = gSourceRate.load(std::memory_order_acquire);
        limits.hostBudget = gHostBudget.load(std::memory_order_acquire);
        if ((before & 1) == 0 && gLimitsVersion.load(std::memory_order_relaxed) == before)
            return limits;
        std::this_thread::yield();  // a set is being written
    }
}

std::uint64_t LogSuppressedCount() {
    return gSuppressed.load(std::memory_order_relaxed);
}

bool LogAdmit(int severity, std::size_t bytes, std::string& summary) {
    summary.clear();
    if (severity >= google::GLOG_FATAL) return true;  // ends the process: never held back
    const LogLimits limits = GetLogLimits();
    LogSource* source = tCurrent;
    // With both limits off only what they held back before still needs its summary.
    if (limits.sourceRate == 0 && limits.hostBudget == 0 &&
        (source == nullptr || !source->Holding()) && !gHostHolding.load(std::memory_order_relaxed))
        return true;
    const ClockTime now = ClockNow();
    if (source != nullptr && limits.sourceRate > 0 && !source->Take(bytes, now, limits)) {
        source->Held(now);
        gSuppressed.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (source != nullptr) summary = source->Summary(now);
    if (limits.hostBudget > 0) {
        QX::MutexLock lock(gBudgetMutex);
        if (source == nullptr && gHostHeld > 0)
            summary = LogSummaryText(gHostHeld, "the host", gHostHeldSince, now);
        if (!gBudget.Take(bytes + summary.size(), now, limits.hostBudget)) {
            summary.clear();
            if (source != nullptr) {
                source->Held(now);
            } else if (gHostHeld++ == 0) {
                gHostHeldSince = now;
                gHostHolding.store(true, std::memory_order_relaxed);
            }
            gSuppressed.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (source == nullptr) ClearHostHeld();
    } else if (source == nullptr && gHostHolding.load(std::memory_order_relaxed)) {
        // The budget was switched off while it held lines back: they are reported now.
        QX::MutexLock lock(gBudgetMutex);
        if (gHostHeld > 0) summary = LogSummaryText(gHostHeld, "the host", gHostHeldSince, now);
        ClearHostHeld();
    }
    if (source != nullptr) source->Reported();
    return true;
}

void LogEmit(int severity, const char* file, int line, const std::string& text) {
    std::string summary;
    if (!LogAdmit(severity, text.size(), summary)) return;
    if (!summary.empty()) Deliver(google::GLOG_WARNING, __FILE__, __LINE__, summary);
    Deliver(severity, file, line, text);
}

LogSource::LogSource(std::string name) : name_(std::move(name)), previous_(tCurrent) {
    tCurrent = this;
}

LogSource::~LogSource() {
    tCurrent = previous_;
    // Its last word: what it held back since its last line. Not limited any more (one line).
    if (held_ > 0) Deliver(google::GLOG_WARNING, __FILE__, __LINE__, Summary(ClockNow()));
}

void LogSource::Refill(ClockTime now, const LogLimits& limits) {
    const double burst = limits.sourceBurst;
    if (!started_) {
        started_ = true;
        tokens_ = burst;
    } else {
        // Capped even when no time passed: a smaller burst set meanwhile holds at once.
        if (now > refilled_)
            tokens_ += std::chrono::duration<double>(now - refilled_).count() * limits.sourceRate;
        tokens_ = std::min(burst, tokens_);
    }
    refilled_ = std::max(refilled_, now);
}

bool LogSource::Spent(ClockTime now, const LogLimits& limits) {
    Refill(now, limits);
    return tokens_ < 1;
}

bool LogSource::Take(std::size_t bytes, ClockTime now, const LogLimits& limits) {
    if (Spent(now, limits)) return false;
    tokens_ -= 1.0 + static_cast<double>(bytes / 1024);
    return true;
}

void LogSource::Held(ClockTime now) {
    if (held_++ == 0) heldSince_ = now;
}

std::string LogSource::Summary(ClockTime now) const {
    return held_ == 0 ? std::string() : LogSummaryText(held_, name_, heldSince_, now);
}

bool LogBudget::Take(std::size_t bytes, ClockTime now, std::size_t bytesPerSecond) {
    const double whole = static_cast<double>(bytesPerSecond);
    if (!started_) {
        started_ = true;
        tokens_ = whole;
    } else {
        if (now > refilled_)
            tokens_ += std::chrono::duration<double>(now - refilled_).count() * whole;
        tokens_ = std::min(whole, tokens_);
    }
    refilled_ = std::max(refilled_, now);
    const double cost = static_cast<double>(bytes);
    if (cost <= tokens_ || tokens_ >= whole) {
        // A line over a whole second's worth goes alone and leaves at most a second of debt.
        tokens_ = std::max(tokens_ - cost, -whole);
        return true;
    }
    return false;
}

std::string LogSummaryText(std::uint64_t held, const std::string& name, ClockTime since,
                           ClockTime now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
    const long long seconds = std::max<long long>(1, (elapsed.count() + 999) / 1000);
    return "suppressed " + std::to_string(held) + (held == 1 ? " line" : " lines") + " from " +
           name + " in the last " + std::to_string(seconds) + " s";
}

void AppendGlogPrefix(std::string& out, int severity, const std::tm& localTime, long micros,
                      bool withYear, unsigned int threadId, const char* baseFile, int line) {
    const bool known = severity >= 0 && severity < google::NUM_SEVERITIES;
    out.push_back(known ? google::GetLogSeverityName(severity)[0] : '?');
    if (withYear) AppendSigned(out, 1900L + localTime.tm_year, 4);
    AppendSigned(out, 1L + localTime.tm_mon, 2);
    AppendSigned(out, localTime.tm_mday, 2);
    out.push_back(' ');
    AppendSigned(out, localTime.tm_hour, 2);
    out.push_back(':');
    AppendSigned(out, localTime.tm_min, 2);
    out.push_back(':');
    AppendSigned(out, localTime.tm_sec, 2);
    out.push_back('.');
    AppendSigned(out, micros, 6);
    out.push_back(' ');
    AppendNumber(out, threadId, 5, ' ');
    out.push_back(' ');
    out.append(baseFile != nullptr ? baseFile : "");
    out.push_back(':');
    AppendSigned(out, line, 0);
    out.append("] ");
}

const char* LogBaseName(const char* file) {
    if (file == nullptr) return "";
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

unsigned int LogThreadId() {
#ifdef _WIN32
    thread_local const unsigned int tid = static_cast<unsigned int>(::GetCurrentThreadId());
#else
    thread_local const unsigned int tid = static_cast<unsigned int>(syscall(SYS_gettid));
#endif
    return tid;
}

}  // namespace platform
