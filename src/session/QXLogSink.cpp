#include "session/QXLogSink.h"

#include <algorithm>
#include <utility>

#include "platform/LogRoute.h"
#include "session/QXLog.h"

namespace QX {
namespace {

platform::LogLimits ToRoute(const LogLimits& limits) {
    platform::LogLimits route;
    route.sourceBurst = limits.burstLines;
    route.sourceRate = limits.linesPerSecond;
    route.hostBudget = limits.hostBytesPerSecond;
    return route;
}

// The defaults a host reads in the header are the road's own.
constexpr platform::LogLimits kRouteDefaults{};
static_assert(LogLimits{}.burstLines == kRouteDefaults.sourceBurst &&
                  LogLimits{}.linesPerSecond == kRouteDefaults.sourceRate &&
                  LogLimits{}.hostBytesPerSecond == kRouteDefaults.hostBudget,
              "QX::LogLimits' defaults differ from the log road's");

}  // namespace

void SetLogSink(LogSink sink) {
    platform::SetLogRouteSink(std::move(sink));
}

void SetLogLevel(int minimum) {
    platform::SetLogMinimum(std::clamp(minimum, 0, 2));
}

bool SetLogLimits(const LogLimits& limits) {
    if (limits.burstLines < 1 || limits.linesPerSecond < 0) {
        QX_LOG("QX::SetLogLimits", qxlog::kFailure)
            << "burstLines " << limits.burstLines << " and linesPerSecond " << limits.linesPerSecond
            << " refused (burstLines at least 1, linesPerSecond at least 0): the limits stay";
        return false;
    }
    platform::SetLogLimits(ToRoute(limits));
    return true;
}

LogLimits GetLogLimits() {
    const platform::LogLimits route = platform::GetLogLimits();
    LogLimits limits;
    limits.burstLines = route.sourceBurst;
    limits.linesPerSecond = route.sourceRate;
    limits.hostBytesPerSecond = route.hostBudget;
    return limits;
}

}  // namespace QX
