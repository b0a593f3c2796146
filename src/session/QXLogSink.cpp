#include "session/QXLogSink.h"

#include <algorithm>
#include <utility>

#include "platform/LogRoute.h"

namespace QX {

void SetLogSink(LogSink sink) {
    platform::SetLogRouteSink(std::move(sink));
}

void SetLogLevel(int minimum) {
    platform::SetLogMinimum(std::clamp(minimum, 0, 2));
}

}  // namespace QX
