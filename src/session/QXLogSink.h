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
// line says how many were held back), so no client can flood the sink.
//
// Threads: both calls from any thread, at any time. The sink is called on the thread that
// logs (a session's, the library's workers'), possibly on several at once, so it must be
// safe to call concurrently; it should return quickly, since that thread waits for it. It
// must not call SetLogSink.
#pragma once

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

}  // namespace QX
