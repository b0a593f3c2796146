// What the messaging-core tests share: a wait with a deadline and an event a test opens.
#pragma once

#include <chrono>
#include <thread>

#include "common/Wait.h"
#include "platform/Win32.h"

namespace coretest {

constexpr auto kPatience = std::chrono::seconds(20);  // generous: sanitizers and loaded machines

template <class Predicate>
bool WaitUntil(Predicate done) {
    return qxtest::WaitUntil(done, kPatience);
}

// A manual-reset event owned by a test.
struct Gate {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(handle); }
    void Open() { SetEvent(handle); }
    bool Wait() { return WaitForSingleObject(handle, 20000) == WAIT_OBJECT_0; }
};

}  // namespace coretest
