// Where the library's log lines go. Every line the library writes (its sessions, the frame
// log, the network, netcom and MCU code) reaches the sink a host sets here, with the text it
// would have in glog ("QXMediaPlaySession::WorkingFunc: Session thread start"). Without a
// sink the lines go to glog, as glog's own lines do; a host that never initialised glog gets
// them on standard error in glog's form, without glog's warning about logging before
// InitGoogleLogging().
//
//   QX::SetLogSink([](int severity, const char* file, int line, const std::string& text) {
//       std::fprintf(stderr, "%d %s:%d %s\n", severity, file, line, text.c_str());
//   });
//
// Lines from one client's session are rate-limited (a burst, then a few lines a second; a
// line says how many were held back), so no client can flood the sink; SetLogLimits sets
// the limits.
//
// Threads: every call from any thread, at any time, also while sessions run. The sink is
// called on the thread that logs (a session's, the library's workers'), possibly on several
// at once, so it must be safe to call concurrently; it should return quickly, since that
// thread waits for it. It must not call SetLogSink.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "session/QXExport.h"

namespace QX {

// severity: 0 INFO (progress and traffic), 1 WARNING (something failed or timed out),
// 2 ERROR (data that breaks its format, a broken contract). file: the source file's path, as
// the compiler saw it (static text). line: its line. text: the line without a final newline;
// a frame-log line begins with a line break ("...: \nRecv <10.0.0.5>(851)").
using LogSink =
    std::function<void(int severity, const char* file, int line, const std::string& text)>;

// Replaces the sink; an empty function goes back to glog. When it returns, the old sink is
// no longer called and no call of it is under way, so the host may destroy what it uses.
QX_EXPORT void SetLogSink(LogSink sink);

// The least severity the library writes (0, 1 or 2: 1 leaves out the progress lines). Below
// it no line is built at all. Until it is called, glog's minloglevel flag decides.
QX_EXPORT void SetLogLevel(int minimum);

// The log's rate limits, on from the start with the values below. Each client's session may
// write `burstLines` lines at once, then `linesPerSecond` lines a second (a line costs one
// more for each full KiB of its text); all lines of the process together (sessions and the
// rest of the library) stay within `hostBytesPerSecond` bytes of text a second, up to a
// second's worth at once. A line over a limit is counted, not written (while a session may
// write no line at all, its lines are not even built); when its session may write again (or
// when it ends), one WARNING line says "suppressed N lines from IP in the last S s" ("from
// the host" for lines of no session). WARNING and ERROR lines count like the others.
struct LogLimits {
    int burstLines = 50;                          // at least 1
    int linesPerSecond = 5;                       // 0: no limit per session
    std::size_t hostBytesPerSecond = 256 * 1024;  // 0: no limit for the whole process
};

// Replaces the limits; they apply from the next line on, in every session already running
// too. A session keeps what it may still write (never more than the new burst) and the count
// of what it held back; a changed hostBytesPerSecond starts with a whole second's worth;
// lines held back before a limit was switched off are reported with the next line that
// goes. Returns false, logs a WARNING and changes nothing when a value is out of range
// (burstLines below 1, linesPerSecond below 0).
QX_EXPORT bool SetLogLimits(const LogLimits& limits);

// The limits in force: the last ones set, whole, or the defaults above.
QX_EXPORT LogLimits GetLogLimits();

}  // namespace QX
