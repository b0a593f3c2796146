// What the messaging-core tests share: a wait with a deadline and an event a test opens.
#pragma once

#include <chrono>
#include <thread>

#include "platform/Win32.h"

namespace coretest {

constexpr auto kPatience = std::chrono::seconds(20);  // generous: sanitizers and loaded machines

template <class Predicate>
bool WaitUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A manual-reset event owned by a test.
struct Gate {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(handle); }
    void Open() { SetEvent(handle); }
    bool Wait() { return WaitForSingleObject(handle, 20000) == WAIT_OBJECT_0; }
};

}  // namespace coretest
