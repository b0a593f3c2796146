#include "utils/SysClock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<SysClock::Source> gSource{nullptr};
}

long long SysClock::GetTimestamp() {
    if (Source source = gSource.load(std::memory_order_acquire)) return source();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SysClock::SetSourceForTesting(Source source) {
    gSource.store(source, std::memory_order_release);
}
