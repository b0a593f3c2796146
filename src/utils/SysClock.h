// Milliseconds of a monotonic clock (the epoch is arbitrary; only differences matter).
#pragma once

class SysClock {
public:
    static long long GetTimestamp();

    // Tests drive time through this; null restores the real clock. Not for production use.
    using Source = long long (*)();
    static void SetSourceForTesting(Source source);
};
