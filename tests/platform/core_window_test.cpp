// Window classes, windows and device notifications of the messaging core.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "platform/DeviceNotify.h"
#include "platform/KernelObject.h"
#include "platform/System.h"
#include "platform/Win32.h"

namespace {

using coretest::Gate;
using coretest::kPatience;
using coretest::WaitUntil;

const GUID kHidClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const GUID kOtherClass = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// What a window procedure saw; one per test process.
struct Seen {
    UINT message;
    WPARAM wParam;
    DWORD thread;
    std::wstring path;  // WM_DEVICECHANGE only
    DWORD recordSize;
    DWORD deviceType;
};
std::mutex gSeenMutex;
std::vector<Seen> gSeen;  // guarded by gSeenMutex
LRESULT gCreateResult = 0;
void* gCreateParam = nullptr;
HWND gLastCreated = nullptr;   // the window of the last WM_CREATE
HDEVNOTIFY gNotify = nullptr;  // set by the procedure on WM_CREATE when asked to
bool gRegisterOnCreate = false;

std::vector<Seen> SeenSoFar() {
    std::lock_guard<std::mutex> lock(gSeenMutex);
    return gSeen;
}
std::vector<UINT> MessagesSoFar() {
    std::vector<UINT> messages;
    for (const Seen& s : SeenSoFar()) messages.push_back(s.message);
    return messages;
}

HDEVNOTIFY RegisterFor(HWND hwnd, const GUID& interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter;
    std::memset(&filter, 0, sizeof filter);
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    return RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// Frame and geometry messages that Windows sends around creation and destruction (and this
// layer, except WM_NCCREATE and WM_NCDESTROY, does not): left to DefWindowProcW, not recorded.
bool FrameMessage(UINT message) {
    switch (message) {
        case 0x0003:  // WM_MOVE
        case 0x0005:  // WM_SIZE
        case 0x0024:  // WM_GETMINMAXINFO
        case 0x0046:  // WM_WINDOWPOSCHANGING
        case 0x0047:  // WM_WINDOWPOSCHANGED
        case WM_NCCREATE:
        case WM_NCDESTROY:
        case 0x0083:  // WM_NCCALCSIZE
            return true;
        default:
            return false;
    }
}

bool gRefuseNcCreate = false;
std::vector<UINT> gFrameSeen;  // guarded by gSeenMutex: the frame messages, in order

LRESULT CALLBACK TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (FrameMessage(message)) {
        {
            std::lock_guard<std::mutex> lock(gSeenMutex);
            gFrameSeen.push_back(message);
        }
        if (message == WM_NCCREATE && gRefuseNcCreate) return FALSE;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    Seen seen{message, wParam, GetCurrentThreadId(), std::wstring(), 0, 0};
    if (message == WM_DEVICECHANGE && lParam != 0) {
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        seen.path = record->dbcc_name;
        seen.recordSize = record->dbcc_size;
        seen.deviceType = record->dbcc_devicetype;
    }
    {
        std::lock_guard<std::mutex> lock(gSeenMutex);
        gSeen.push_back(seen);
    }
    switch (message) {
        case WM_CREATE:
            gLastCreated = hwnd;
            gCreateParam = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams;
            if (gRegisterOnCreate) gNotify = RegisterFor(hwnd, kHidClass);
            return gCreateResult;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_APP:
            return 1000 + static_cast<LRESULT>(wParam);
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

const wchar_t kClassName[] = L"CoreTestWndClass";

ATOM RegisterTestClass(UINT size = sizeof(WNDCLASSEXW)) {
    WNDCLASSEXW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.cbSize = size;
    wc.lpfnWndProc = TestProc;
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc);
}

// Classes live as long as the process, so the test class is registered once, by whichever
// test comes first.
ATOM TestClass() {
    static const ATOM atom = RegisterTestClass();
    return atom;
}

HWND CreateTestWindow(void* param = nullptr) {
    return CreateWindowExW(0, kClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                           param);
}

// A thread that creates a window and runs the service-style loop until GetMessageW ends.
class WindowThread {
public:
    WindowThread() : thread_([this] { Run(); }) { EXPECT_TRUE(ready_.Wait()); }
    ~WindowThread() { Join(); }
    HWND hwnd() const { return hwnd_; }
    DWORD threadId() const { return threadId_; }
    void Join() {
        if (thread_.joinable()) {
            if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
            thread_.join();
        }
    }

private:
    void Run() {
        threadId_ = GetCurrentThreadId();
        hwnd_ = CreateTestWindow();
        ready_.Open();
        if (hwnd_ == nullptr) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    HWND hwnd_ = nullptr;
    DWORD threadId_ = 0;
    Gate ready_;
    std::thread thread_;  // last: starts once the rest is built
};

// Each test starts from nothing: no messages seen, the procedure's switches off, nothing left
// in the test thread's queue (a WM_QUIT from an earlier WM_DESTROY).
class CoreWindows : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(gSeenMutex);
            gSeen.clear();
            gFrameSeen.clear();
        }
        gCreateResult = 0;
        gCreateParam = nullptr;
        gLastCreated = nullptr;
        gNotify = nullptr;
        gRegisterOnCreate = false;
        gRefuseNcCreate = false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
};

TEST_F(CoreWindows, ClassRegistrationNeedsTheStructSizeAndRefusesDuplicates) {
    // Only sizeof(WNDCLASSEXW), as on Windows: the 32-bit layout's 48 is refused too.
    for (UINT size : {40u, 48u, static_cast<UINT>(sizeof(WNDCLASSEXW) + 8)}) {
        SCOPED_TRACE(size);
        SetLastError(0);
        EXPECT_EQ(RegisterTestClass(size), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    const ATOM atom = TestClass();
    ASSERT_NE(atom, 0);
    SetLastError(0);
    EXPECT_EQ(RegisterTestClass(sizeof(WNDCLASSEXW)), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    // The class stays usable, also by atom and regardless of case.
    HWND byName = CreateWindowExW(0, L"coretestwndclass", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(byName, nullptr);
    HWND byAtom = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(atom)),
                                  nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(byAtom, nullptr);
    EXPECT_TRUE(DestroyWindow(byName));
    EXPECT_TRUE(DestroyWindow(byAtom));
    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, L"CoreTestNeverRegistered", nullptr, 0, 0, 0, 0, 0, nullptr,
                              nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(CoreWindows, CreateSendsWmCreateBeforeReturning) {
    ASSERT_NE(TestClass(), 0);
    int param = 0;
    HWND hwnd = CreateTestWindow(&param);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(MessagesSoFar(), std::vector<UINT>{WM_CREATE});
    EXPECT_EQ(gCreateParam, &param);
    EXPECT_TRUE(IsWindow(hwnd));
    // Window handles are no kernel handles.
    EXPECT_EQ(platform::LookupHandle(reinterpret_cast<HANDLE>(hwnd)), nullptr);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(hwnd)));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(CoreWindows, CreateFailsWhenWmCreateReturnsMinusOne) {
    ASSERT_NE(TestClass(), 0);
    gCreateResult = -1;
    EXPECT_EQ(CreateTestWindow(), nullptr);
    // The refused window was destroyed. Whether WM_DESTROY is sent then is not documented
    // (this layer sends it, Wine 8 does not), so nothing may depend on it.
    const std::vector<UINT> seen = MessagesSoFar();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), WM_CREATE);
    EXPECT_TRUE(seen.size() == 1 || seen == (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
    EXPECT_FALSE(IsWindow(gLastCreated));
}

TEST_F(CoreWindows, ProcedureThatRefusesNcCreateGetsNoWindowAndNcDestroyComesLast) {
    ASSERT_NE(TestClass(), 0);
    HWND hwnd = CreateTestWindow();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(MessagesSoFar(), (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
    std::vector<UINT> frame;
    {
        std::lock_guard<std::mutex> lock(gSeenMutex);
        frame.swap(gFrameSeen);
        gSeen.clear();
    }
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(std::count(frame.begin(), frame.end(), WM_NCCREATE), 1);
    EXPECT_EQ(frame.back(), WM_NCDESTROY);  // after WM_DESTROY, as the last message

    // A procedure that answers WM_NCCREATE with FALSE instead of passing it on.
    gRefuseNcCreate = true;
    EXPECT_EQ(CreateTestWindow(), nullptr);
    EXPECT_TRUE(MessagesSoFar().empty());  // neither WM_CREATE nor WM_DESTROY ran
}

TEST_F(CoreWindows, CloseTurnsIntoDestroyAndEndsTheLoop) {
    ASSERT_NE(TestClass(), 0);
    HWND hwnd;
    {
        WindowThread window;
        hwnd = window.hwnd();
        ASSERT_NE(hwnd, nullptr);
        // Only the window's thread may destroy it.
        SetLastError(0);
        EXPECT_FALSE(DestroyWindow(hwnd));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
        window.Join();  // WM_CLOSE -> DefWindowProcW -> DestroyWindow -> WM_DESTROY -> quit
    }
    EXPECT_EQ(MessagesSoFar(), (std::vector<UINT>{WM_CREATE, WM_CLOSE, WM_DESTROY}));
    EXPECT_FALSE(IsWindow(hwnd));
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(hwnd, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(CoreWindows, WindowsDieWithTheirThread) {
    ASSERT_NE(TestClass(), 0);
    HWND hwnd = nullptr;
    std::thread owner([&] { hwnd = CreateTestWindow(); });  // never pumps
    owner.join();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(MessagesSoFar(), std::vector<UINT>{WM_CREATE});  // no WM_DESTROY on the way out
    EXPECT_FALSE(IsWindow(hwnd));
}

// The device tests run on the simulated system, so that registering starts no real
// device-event source whose events could reach the test windows.
class CoreDeviceNotify : public CoreWindows {
protected:
    void SetUp() override {
        CoreWindows::SetUp();
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        ASSERT_NE(TestClass(), 0);
    }
};

TEST_F(CoreDeviceNotify, NotificationReachesTheProcedureOnTheWindowsThread) {
    gRegisterOnCreate = true;
    WindowThread window;
    ASSERT_NE(window.hwnd(), nullptr);
    ASSERT_NE(gNotify, nullptr);
    const std::wstring path =
        L"\\\\?\\hid#vid_1a86&pid_e010&mi_00#7&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-"
        L"001111000030}";

    platform::DeliverDeviceInterfaceEvent(kHidClass, true, path);
    // Delivered as a sent message: the procedure has run when the call returns.
    std::vector<Seen> seen = SeenSoFar();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].message, WM_DEVICECHANGE);
    EXPECT_EQ(seen[1].wParam, DBT_DEVICEARRIVAL);
    EXPECT_EQ(seen[1].thread, window.threadId());
    EXPECT_EQ(seen[1].path, path);
    EXPECT_EQ(seen[1].deviceType, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(seen[1].recordSize, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                      (path.size() + 1) * sizeof(WCHAR));

    platform::DeliverDeviceInterfaceEvent(kHidClass, false, path);
    ASSERT_EQ(SeenSoFar().size(), 3u);
    EXPECT_EQ(SeenSoFar()[2].wParam, DBT_DEVICEREMOVECOMPLETE);

    // Another interface class is not delivered; nor is anything after unregistering.
    platform::DeliverDeviceInterfaceEvent(kOtherClass, true, path);
    EXPECT_TRUE(UnregisterDeviceNotification(gNotify));
    EXPECT_FALSE(UnregisterDeviceNotification(gNotify));
    platform::DeliverDeviceInterfaceEvent(kHidClass, true, path);
    EXPECT_EQ(SeenSoFar().size(), 3u);
    gRegisterOnCreate = false;
}

TEST_F(CoreDeviceNotify, RegistrationChecksItsArguments) {
    HWND hwnd = CreateTestWindow();
    ASSERT_NE(hwnd, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kHidClass;
    struct Case {
        const char* label;
        HANDLE recipient;
        LPVOID filter;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"null filter", hwnd, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"not a window", reinterpret_cast<HANDLE>(0x5678), &filter, DEVICE_NOTIFY_WINDOW_HANDLE,
         ERROR_INVALID_WINDOW_HANDLE},
        {"service handle", hwnd, &filter, 1, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    filter.dbcc_size = 8;
    EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    DestroyWindow(hwnd);
}

TEST_F(CoreDeviceNotify, WindowsOfEndedThreadsAreSkipped) {
    std::thread([] {
        HWND hwnd = CreateTestWindow();
        ASSERT_NE(RegisterFor(hwnd, kHidClass), nullptr);
        // ends without destroying the window or unregistering
    }).join();
    platform::DeliverDeviceInterfaceEvent(kHidClass, true, L"\\\\?\\hid#x");
    EXPECT_EQ(MessagesSoFar(), std::vector<UINT>{WM_CREATE});
}

TEST_F(CoreDeviceNotify, UnregisteringWhileADeliveryWaitsReleasesTheDeliverer) {
    QX_SKIP_ON_WINDOWS(
        "the simulation delivers with the system's SendMessageW, which "
        "unregistering cannot cancel");
    // The window's thread does not pump; it unregisters and then waits for the delivering
    // thread to end, as a thread that stops the event source would.
    HWND hwnd = CreateTestWindow();
    ASSERT_NE(hwnd, nullptr);
    HDEVNOTIFY notify = RegisterFor(hwnd, kHidClass);
    ASSERT_NE(notify, nullptr);
    std::atomic<bool> delivered{false};
    std::thread source([&] {
        platform::DeliverDeviceInterfaceEvent(kHidClass, true, L"\\\\?\\hid#x");
        delivered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // likely waiting by now
    EXPECT_TRUE(UnregisterDeviceNotification(notify));
    source.join();
    EXPECT_TRUE(delivered.load());
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_EQ(MessagesSoFar(), std::vector<UINT>{WM_CREATE});  // the cancelled one never ran
    DestroyWindow(hwnd);
}

}  // namespace
