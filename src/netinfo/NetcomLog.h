// The log record of the network, netcom and MCU code. A statement creates a short-lived
// record, streams its text into it, and the record's end hands unit, line, function, level
// and text to the process-wide sink, if one is set. The library sets none; a host connects
// one: GlogSink hands them to the process's log road (session/QXLog.h: the host's log sink,
// or glog). Without a sink of its own, a record goes the same road when the host has set a
// log sink (session/QXLogSink.h), so that sink gets every line of the library. Levels are
// those of session/QXLog.h: qxlog::kProgress, kFailure, kAnomaly (an anomaly in MCU data).
// A line that nobody would write (no sink at all, or below the road's minimum level) is not
// built: its text is never streamed.
#pragma once

#include <sstream>

#include "session/QXExport.h"
#include "session/QXLog.h"

namespace QXNetcomUtils {

using LogSink = void (*)(const char* unit, int line, const char* function, int level,
                         const char* text);

// Safe from any thread; takes effect for records ended after the call. Exported, with
// GlogSink, so that a host can make these lines visible; the rest stays inside the library.
QX_EXPORT void SetLogSink(LogSink sink);
LogSink GetLogSink();

// Whether a line of this level would reach a sink now. NETCOM_LOG asks before it builds one.
bool LogEnabled(int level);

class LogRecord {
public:
    LogRecord(const char* unit, int line, const char* function, int level)
        : unit_(unit), line_(line), function_(function), level_(level) {}
    ~LogRecord();
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    std::ostream& stream() { return text_; }

private:
    const char* unit_;  // static text
    int line_;
    const char* function_;  // static text
    int level_;
    std::ostringstream text_;
};

// A ready sink for hosts: level 1 INFO, 2 WARNING, 3 ERROR, the line written as
// "<function>: <text>" with the record's unit and line as its file and line, through the
// log road (rate limits, the host's log sink or glog).
QX_EXPORT void GlogSink(const char* unit, int line, const char* function, int level,
                        const char* text);

}  // namespace QXNetcomUtils

// The stream operands are evaluated only when the line is written.
#define NETCOM_LOG(unit, function, level) \
    !::QXNetcomUtils::LogEnabled(level)   \
        ? (void)0                         \
        : ::qxlog::Voidify() &            \
              ::QXNetcomUtils::LogRecord((unit), __LINE__, (function), (level)).stream()
