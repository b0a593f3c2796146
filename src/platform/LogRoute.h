// The road every log line of the code takes: the session's, the frame log's, the message
// library's, the network, netcom and MCU code's (session/QXLog.h and netinfo/NetcomLog.h
// lead here). It lives in the platform library because that library exists once per process:
// the host and the library reach the same sink, limits and counts.
//
// A line goes through three steps:
//   1. The minimum severity (LogEnabled): below it nothing is built, nor while the thread's
//      source may write no line at all (such a line is counted as held back).
//   2. The rate limits (LogLimits): a line logged while a LogSource is current on the thread
//      (a session's thread) counts against that source; every line counts against the
//      host-wide byte budget. A line over a limit is counted, not written; the source's next
//      line that may go is preceded by "suppressed N lines from NAME in the last S s".
//   3. The sink: the function set with SetLogRouteSink (a host's writer) gets the line;
//      without one it goes to glog, or, while glog is not initialised, to standard error in
//      glog's own form (without glog's warning about logging before InitGoogleLogging).
//
// Severities are glog's numbers: 0 INFO, 1 WARNING, 2 ERROR, 3 FATAL.
// Threads: every operation from any thread. A sink must not call SetLogRouteSink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/DrivenClock.h"

namespace platform {

using LogRouteSink =
    std::function<void(int severity, const char* file, int line, const std::string& text)>;

// Replaces the sink; an empty function goes back to glog. When it returns, no line is in the
// old sink any more, and none will reach it.
void SetLogRouteSink(LogRouteSink sink);
bool LogRouteHasSink();

// The least severity written (0 to 3). Until it is set, glog's minloglevel flag decides.
// A negative value goes back to following glog.
void SetLogMinimum(int severity);
bool LogEnabled(int severity);

// Hands a line on (steps 2 and 3). `file` is the source file (a full path is fine); `text`
// holds no final newline.
void LogEmit(int severity, const char* file, int line, const std::string& text);

// Step 2 alone, for a sink of lines that do not come this road (the host's glog lines):
// whether a line of `bytes` may be written now; when it may, `summary` is the line to write
// before it ("" for none).
bool LogAdmit(int severity, std::size_t bytes, std::string& summary);

// A line of the platform layer's own code (the scenario, the device-event and network
// sources), on the same road as every other line: below the minimum nothing is built.
//   QX_PLATFORM_LOG(platform::kLogWarning) << "SimHid: cannot create the report thread";
constexpr int kLogInfo = 0;
constexpr int kLogWarning = 1;
class LogLine {
public:
    LogLine(const char* file, int line, int severity)
        : file_(file), line_(line), severity_(severity) {}
    ~LogLine() { LogEmit(severity_, file_, line_, stream_.str()); }
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    std::ostream& stream() { return stream_; }

private:
    const char* file_;
    int line_;
    int severity_;
    std::ostringstream stream_;
};
struct LogVoidify {
    void operator&(std::ostream&) {}
};

struct LogLimits {
    // Per source: up to `sourceBurst` lines at once, then `sourceRate` lines a second. A line
    // costs one, and one more for each full KiB of its text, so long lines count as what they
    // weigh. sourceRate 0: no limit per source.
    int sourceBurst = 50;
    int sourceRate = 5;
    // All lines together: `hostBudget` bytes a second, up to a second's worth at once (a
    // line larger than that goes alone, when the budget is whole). 0: no host-wide limit.
    std::size_t hostBudget = 256 * 1024;
};
// Takes effect with the next line. A source keeps what it may still write (no more than the
// new burst) and what it has held back; a changed budget starts whole (a second's worth).
// Lines held back before a limit was switched off are reported with the
// next line that goes. A reader sees one whole set of limits. A burst below 1 is taken as 1,
// a negative rate as 0.
void SetLogLimits(const LogLimits& limits);
LogLimits GetLogLimits();

// Lines the limits have held back since the process started (each is also reported in its
// source's summary line).
std::uint64_t LogSuppressedCount();

// A source of lines with its own limit (a session): current on the thread that makes it
// until it ends; sources nest. Its end writes the summary of what it still had suppressed.
// The name (a peer address) is part of the summary line, escaped by the caller. Used on
// the thread that made it only.
class LogSource {
public:
    explicit LogSource(std::string name);
    ~LogSource();
    LogSource(const LogSource&) = delete;
    LogSource& operator=(const LogSource&) = delete;

    // The limit's arithmetic, with the time given (tests drive it). Take: whether a line of
    // `bytes` may go at `now` (it is charged when it may). Held: a line was held back.
    // Summary: the line that reports what was held back ("" when nothing was); Reported
    // clears that count once the summary is written.
    bool Take(std::size_t bytes, ClockTime now, const LogLimits& limits);
    // Whether no line at all may go at `now` (LogEnabled then counts it without building it).
    bool Spent(ClockTime now, const LogLimits& limits);
    // A whole line left without a refill: Spent would say no whatever the time (a burst is
    // at least one line), so the common case reads neither the limits nor the clock.
    bool HasLineLeft() const { return started_ && tokens_ >= 1; }
    void Held(ClockTime now);
    std::string Summary(ClockTime now) const;
    void Reported() { held_ = 0; }
    bool Holding() const { return held_ != 0; }

private:
    void Refill(ClockTime now, const LogLimits& limits);

    std::string name_;
    LogSource* previous_;
    bool started_ = false;
    double tokens_ = 0;  // lines it may still write; below zero: in debt
    ClockTime refilled_{};
    std::uint64_t held_ = 0;
    ClockTime heldSince_{};
};

// The host-wide budget's arithmetic (tests drive it): whether `bytes` may go at `now`; a
// line is charged when it may. Not locked: LogEmit holds its own lock around it.
class LogBudget {
public:
    bool Take(std::size_t bytes, ClockTime now, std::size_t bytesPerSecond);

private:
    bool started_ = false;
    double tokens_ = 0;  // bytes it may still write; below zero: in debt
    ClockTime refilled_{};
};

// The summary line of `held` lines since `since`: "suppressed N lines from NAME in the last
// S s" (S whole seconds, at least 1).
std::string LogSummaryText(std::uint64_t held, const std::string& name, ClockTime since,
                           ClockTime now);

// glog's line prefix: "Lmmdd hh:mm:ss.uuuuuu ttttt file:line] ", with the year after the
// letter when `withYear`; `localTime` is the line's time of day, `micros` its microseconds.
void AppendGlogPrefix(std::string& out, int severity, const std::tm& localTime, long micros,
                      bool withYear, unsigned int threadId, const char* baseFile, int line);

// The file's base name, as glog prints it.
const char* LogBaseName(const char* file);

// The calling thread's id as glog prints it (the kernel's thread id on Linux).
unsigned int LogThreadId();

}  // namespace platform

#define QX_PLATFORM_LOG(severity)     \
    !::platform::LogEnabled(severity) \
        ? static_cast<void>(0)        \
        : ::platform::LogVoidify() & ::platform::LogLine(__FILE__, __LINE__, severity).stream()
