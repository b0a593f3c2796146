#include "netinfo/NetcomLog.h"

#include <glog/logging.h>

#include <atomic>

namespace QXNetcomUtils {
namespace {
std::atomic<LogSink> gSink{nullptr};
}

void SetLogSink(LogSink sink) { gSink.store(sink, std::memory_order_release); }
LogSink GetLogSink() { return gSink.load(std::memory_order_acquire); }

LogRecord::~LogRecord() {
    LogSink sink = GetLogSink();
    if (sink == nullptr) return;
    const std::string text = text_.str();
    sink(unit_, line_, function_, level_, text.c_str());
}

void GlogSink(const char* unit, int line, const char* function, int level, const char* text) {
    google::LogSeverity severity = google::GLOG_INFO;
    if (level == 2) severity = google::GLOG_WARNING;
    if (level >= 3) severity = google::GLOG_ERROR;
    google::LogMessage(unit, line, severity).stream() << function << ": " << text;
}

}  // namespace QXNetcomUtils
