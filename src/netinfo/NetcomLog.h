// The log record of the network, netcom and MCU code. A statement creates a short-lived
// record, streams its text into it, and the record's end hands unit, line, function, level
// and text to the process-wide sink, if one is set. The library sets none; a host connects
// one (GlogSink writes to glog). Levels: 1 progress, 2 failure, 3 an anomaly in MCU data.
#pragma once

#include <sstream>

#include "session/QXExport.h"

namespace QXNetcomUtils {

using LogSink = void (*)(const char* unit, int line, const char* function, int level,
                         const char* text);

// Safe from any thread; takes effect for records ended after the call.
QX_EXPORT void SetLogSink(LogSink sink);
QX_EXPORT LogSink GetLogSink();

class QX_EXPORT LogRecord {
public:
    LogRecord(const char* unit, int line, const char* function, int level)
        : unit_(unit), line_(line), function_(function), level_(level) {}
    ~LogRecord();
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    std::ostream& stream() { return text_; }

private:
    const char* unit_;      // static text
    int line_;
    const char* function_;  // static text
    int level_;
    std::ostringstream text_;
};

// A ready sink for hosts: level 1 INFO, 2 WARNING, 3 ERROR, the line written as
// "<function>: <text>" with the record's unit and line as glog's file and line.
QX_EXPORT void GlogSink(const char* unit, int line, const char* function, int level, const char* text);

}  // namespace QXNetcomUtils

#define NETCOM_LOG(unit, function, level) \
    ::QXNetcomUtils::LogRecord((unit), __LINE__, (function), (level)).stream()
