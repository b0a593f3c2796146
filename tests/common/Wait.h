// The tests' one wait for a condition that another thread makes true: polls it instead of
// sleeping for a fixed time, so a test waits only as long as it has to.
#pragma once

#include <chrono>
#include <thread>

namespace qxtest {

// Asks `done` every millisecond until it holds (true) or `timeout` has passed (false). It
// is asked once more at the deadline, so a condition met during the last sleep counts.
template <class Predicate>
bool WaitUntil(Predicate&& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qxtest
