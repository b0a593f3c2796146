#include "netinfo/NetcomLog.h"

#include <atomic>
#include <string>

#include "platform/LogRoute.h"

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
    // Without a sink of its own the record writes to the host's log sink, if one is set.
    if (sink == nullptr && !platform::LogRouteHasSink()) return false;
    // The road's filter is known: it drops what lies below its minimum level.
    if (sink == nullptr || sink == &GlogSink) return platform::LogEnabled(qxlog::Severity(level));
    return true;
}

LogRecord::~LogRecord() {
    LogSink sink = GetLogSink();
    if (sink == nullptr && !platform::LogRouteHasSink()) return;
    const std::string text = text_.str();
    if (sink == nullptr) sink = &GlogSink;
    sink(unit_, line_, function_, level_, text.c_str());
}

void GlogSink(const char* unit, int line, const char* function, int level, const char* text) {
    std::string full = function != nullptr ? function : "";
    full += ": ";
    full += text != nullptr ? text : "";
    platform::LogEmit(qxlog::Severity(level), unit, line, full);
}

}  // namespace QXNetcomUtils
