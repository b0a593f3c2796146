// Kernel side of the messaging core: handles, thread ids and priorities, last error,
// events and waits, text conversion.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "platform/KernelObject.h"
#include "platform/Win32.h"

namespace {

class CountingObject : public platform::KernelObject {
public:
    explicit CountingObject(std::atomic<int>* closes) : closes_(closes) {}
    void OnClose() override { closes_->fetch_add(1); }

private:
    std::atomic<int>* closes_;  // owned by the test
};

TEST(CoreHandles, RegisterLookupCloseLeavesNothingBehind) {
    QX_SKIP_ON_WINDOWS("the simulation's handles sit on reserved event handles there");
    const std::size_t before = platform::LiveHandleCount();
    std::atomic<int> closes{0};
    auto object = std::make_shared<CountingObject>(&closes);
    HANDLE a = platform::RegisterHandle(object);
    HANDLE b = platform::RegisterHandle(std::make_shared<CountingObject>(&closes));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(a, b);
    EXPECT_EQ(platform::LiveHandleCount(), before + 2);
    EXPECT_EQ(platform::LookupHandle(a), object);
    EXPECT_EQ(platform::LookupHandleAs<CountingObject>(a), object);

    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(platform::LookupHandle(a), nullptr);
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(closes.load(), 2);
    EXPECT_EQ(platform::LiveHandleCount(), before);

    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(platform::RegisterHandle(nullptr), nullptr);
}

// A closed handle stays dead here, never handed to a newer object; Windows reuses values, so
// a second close there may close someone else's object. Debug builds abort on it.
TEST(CoreHandlesDeathTest, SecondCloseFailsOrAbortsInDebugBuilds) {
    QX_SKIP_ON_WINDOWS("the simulation's handles sit on reserved event handles there");
    std::atomic<int> closes{0};
    HANDLE h = platform::RegisterHandle(std::make_shared<CountingObject>(&closes));
    ASSERT_TRUE(CloseHandle(h));
    if (coretest::kAbortsOnMisuse) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(CloseHandle(h), "CloseHandle: handle 0x[0-9a-f]+ closed twice");
    } else {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(closes.load(), 1);
    // Values that were never handed out are no double close: they just fail.
    for (HANDLE never : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                         reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(h) + 2)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(never));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(CoreHandles, LookupKeepsObjectAliveAcrossClose) {
    std::atomic<int> closes{0};
    HANDLE h = platform::RegisterHandle(std::make_shared<CountingObject>(&closes));
    std::weak_ptr<platform::KernelObject> watch;
    {
        auto held = platform::LookupHandle(h);
        watch = held;
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(CoreThreads, ThreadIdsAreNonZeroUniqueAndStable) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    std::vector<DWORD> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids) threads.emplace_back([&id] { id = GetCurrentThreadId(); });
    for (auto& t : threads) t.join();
    std::set<DWORD> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), ids.size() + 1);
    EXPECT_EQ(distinct.count(0u), 0u);
}

TEST(CoreThreads, LastErrorIsPerThread) {
    // Compared while the other thread is alive and no call is made in between: starting and
    // joining a thread may itself set the caller's last error on Windows.
    std::atomic<int> step{0};
    DWORD seenThere = 1;
    std::thread other([&] {
        seenThere = GetLastError();
        SetLastError(99);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    SetLastError(1234);
    while (step.load() != 1) std::this_thread::yield();
    const DWORD mine = GetLastError();
    step = 2;
    other.join();
    EXPECT_EQ(seenThere, 0u);
    EXPECT_EQ(mine, 1234u);
}

TEST(CoreThreads, PriorityOnThreadHandle) {
    // Raising may be refused by the system; the call still succeeds for a valid handle.
    std::atomic<bool> release{false};
    std::thread worker([&] {
        GetCurrentThreadId();  // the layer now knows this thread
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const std::size_t before = platform::LiveHandleCount();
    HANDLE h = platform::OpenThreadHandle(static_cast<unsigned long>(worker.native_handle()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_ABOVE_NORMAL));
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(h, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(platform::LiveHandleCount(), before);
    release = true;
    worker.join();

    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
}

TEST(CoreTime, TickCountAdvancesWithSleep) {
    const DWORD start = GetTickCount();
    Sleep(30);
    const DWORD elapsed = GetTickCount() - start;  // unsigned: correct across the wrap
#ifdef _WIN32
    const DWORD resolution = 16;  // documented: the system timer's, 10 to 16 ms
#else
    const DWORD resolution = 1;
#endif
    EXPECT_GE(elapsed, 30u - resolution);
    EXPECT_LT(elapsed, 10000u);
}

TEST(CoreEvents, AutoResetReleasesOneWaitAndResets) {
    const std::size_t before = platform::LiveHandleCount();
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the wait reset it

    HANDLE initiallySet = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(CloseHandle(e));
    EXPECT_TRUE(CloseHandle(initiallySet));
    EXPECT_EQ(platform::LiveHandleCount(), before);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(e));
}

TEST(CoreEvents, ManualResetStaysSet) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(e));
}

TEST(CoreEvents, WaitReturnsWhenSetFromAnotherThread) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    std::thread setter([e] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(e);
    });
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    setter.join();

    // Manual reset: every waiter is released by one SetEvent.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(gate, 60000) == WAIT_OBJECT_0) released.fetch_add(1);
        });
    SetEvent(gate);
    for (auto& w : waiters) w.join();
    EXPECT_EQ(released.load(), 4);
    CloseHandle(e);
    CloseHandle(gate);
}

// Sets that race the waiters' timed waits: each Set releases exactly one waiter, none is
// lost between a waiter's look at the event and its sleep, none counts twice.
TEST(CoreEvents, EveryAutoResetSetReleasesOneTimedWaiter) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    constexpr int kHandOffs = 2000;
    std::atomic<int> taken{0};
    std::atomic<int> timeouts{0};
    std::atomic<bool> done{false};
    std::atomic<int> exited{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            while (!done.load()) {
                const DWORD rc = WaitForSingleObject(e, 5000);
                if (rc == WAIT_OBJECT_0) taken.fetch_add(1);
                if (rc == WAIT_TIMEOUT && !done.load()) timeouts.fetch_add(1);
            }
            exited.fetch_add(1);
        });
    for (int i = 1; i <= kHandOffs && timeouts.load() == 0; ++i) {
        SetEvent(e);
        while (taken.load() < i && timeouts.load() == 0) std::this_thread::yield();
    }
    done.store(true);
    // Sets coalesce while nobody takes them: one each time until every waiter has seen
    // `done`.
    while (exited.load() < 4) {
        SetEvent(e);
        std::this_thread::yield();
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(timeouts.load(), 0) << "a Set was lost";
    EXPECT_GE(taken.load(), kHandOffs);
    CloseHandle(e);
}

TEST(CoreEvents, WaitOnHandleThatCannotBeWaitedOnFails) {
    QX_SKIP_ON_WINDOWS("thread handles are waitable there; this layer waits on events only");
    HANDLE h = platform::OpenThreadHandle(static_cast<unsigned long>(pthread_self()));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(h);
}

std::string ToUtf8(const std::wstring& wide) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &out[0], size, nullptr, nullptr) != size)
        return "<failed>";
    out.resize(out.size() - 1);  // the NUL
    return out;
}

TEST(CoreText, WideCharToMultiByteSizingProtocol) {
    const wchar_t* text = L"\\\\?\\hid#vid_1a86";
    // With length -1 the size counts the NUL.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 17);
    // With an explicit length it does not.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 16, nullptr, 0, nullptr, nullptr), 16);
    char small[8];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, small, sizeof small, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char exact[17];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, exact, 17, nullptr, nullptr), 17);
    EXPECT_STREQ(exact, "\\\\?\\hid#vid_1a86");
    // The empty text is one NUL.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"", -1, nullptr, 0, nullptr, nullptr), 1);
}

TEST(CoreText, ConversionTable) {
    QX_SKIP_ON_WINDOWS("wide text is UTF-16 there, converted by the system");
    struct Case {
        const char* label;
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {"ascii", L"abc", "abc"},
        {"two bytes", L"\u00e9", "\xc3\xa9"},
        {"three bytes", L"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
        {"four bytes", std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xf0\x9f\x98\x80"},
        {"highest", std::wstring(1, static_cast<wchar_t>(0x10FFFF)), "\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ToUtf8(c.wide), c.utf8);
    }
}

TEST(CoreText, InvalidInputIsReplacedOrRefused) {
    QX_SKIP_ON_WINDOWS("wide text is UTF-16 there, converted by the system");
    // A lone surrogate and a value above U+10FFFF are no characters.
    for (wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}) {
        SCOPED_TRACE(static_cast<unsigned>(bad));
        const wchar_t text[] = {L'a', bad, L'b', 0};
        EXPECT_EQ(ToUtf8(text),
                  "a\xef\xbf\xbd"
                  "b");
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr,
                                      nullptr),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(CoreText, BadArgumentsFail) {
    QX_SKIP_ON_WINDOWS("wide text is UTF-16 there, converted by the system");
    char out[4];
    struct Case {
        const char* label;
        UINT codePage;
        const wchar_t* input;
        int length;
        int outSize;
    } cases[] = {
        {"code page", CP_ACP, L"a", -1, 4},
        {"null input", CP_UTF8, nullptr, -1, 4},
        {"zero length", CP_UTF8, L"a", 0, 4},
        {"negative size", CP_UTF8, L"a", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(
            WideCharToMultiByte(c.codePage, 0, c.input, c.length, out, c.outSize, nullptr, nullptr),
            0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", -1, out, 4, nullptr, &used), 0);
}

}  // namespace
