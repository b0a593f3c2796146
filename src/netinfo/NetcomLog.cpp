#include "netinfo/NetcomLog.h"

#include <glog/logging.h>

#include <atomic>

namespace QXNetcomUtils {
namespace {
std::atomic<LogSink> gSink{nullptr};
}

void SetLogSink(LogSink sink) {
    gSink.store(sink, std::memory_order_release);
}
LogSink GetLogSink() {
    return gSink.load(std::memory_order_acquire);
}

bool LogEnabled(int level) {
    LogSink sink = GetLogSink();
    if (sink == nullptr) return false;
    // Our own sink's filter is known: glog drops what lies below its minimum level.
    if (sink == &GlogSink) return QX_LOG_SEVERITY(level) >= FLAGS_minloglevel;
    return true;
}

LogRecord::~LogRecord() {
    LogSink sink = GetLogSink();
    if (sink == nullptr) return;
    const std::string text = text_.str();
    sink(unit_, line_, function_, level_, text.c_str());
}

void GlogSink(const char* unit, int line, const char* function, int level, const char* text) {
    google::LogMessage(unit, line, QX_LOG_SEVERITY(level)).stream() << function << ": " << text;
}

}  // namespace QXNetcomUtils
