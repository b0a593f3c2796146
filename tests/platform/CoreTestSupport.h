// What the messaging-core tests share: a wait with a deadline and an event a test opens.
#pragma once

#include <chrono>
#include <thread>

#include "common/Wait.h"
#include "platform/Win32.h"

namespace coretest {

// True in a process that Wine runs (its ntdll exports wine_get_version).
inline bool RunningUnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Tests of this layer's own machinery (its handle table, its UTF-32 text) have nothing to
// test where the system's API serves the calls.
// Whether this layer aborts on the uses that Windows cannot catch (a second CloseHandle, a
// post to an ended thread's id): in its debug builds only; Windows has no such check.
#if defined(NDEBUG) || defined(_WIN32)
constexpr bool kAbortsOnMisuse = false;
#else
constexpr bool kAbortsOnMisuse = true;
#endif

#ifdef _WIN32
#define QX_SKIP_ON_WINDOWS(why) GTEST_SKIP() << "Windows: " << why
#else
#define QX_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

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
