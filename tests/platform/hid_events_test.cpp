// Plugging and unplugging simulated HID interfaces reaches a window registered with
// RegisterDeviceNotificationW, on the window's own thread, with the interface's path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid_test_util.h"

using platform::sim::SimHid;
using platform::sim::SimHidInterface;

namespace {

// Plugs and unplugs simulated HID interfaces while a hidden window on its own thread listens, then
// checks what the window was told. The window procedure registers for HID interface notifications
// while the window is created and appends a Seen to gSeen for a device change that carries data. A
// test builds a ListeningWindow first, acts through SimHid, then empties gSeen with TakeSeen and
// compares. gSeen is filled on the window's thread and read on the test's, so both sides lock
// gMutex.
struct Seen {
    WPARAM event;
    std::wstring path;
    DWORD deviceType;
    GUID classGuid;
    DWORD threadId;
};

std::mutex gMutex;
std::vector<Seen> gSeen;  // guarded by gMutex
// Written in WM_CREATE, which runs inside CreateWindowExW and so before ready_ is set; a test may
// read it once the ListeningWindow constructor has seen ready_.
HDEVNOTIFY gNotify = nullptr;

LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        // The fixed fields take 4 + 4 + 4 + 16 bytes and the one-character name 2, which is 30,
        // padded to 32 for alignment.
        filter.dbcc_size = 32;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_HID;
        gNotify = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    } else if (message == WM_DEVICECHANGE && lParam != 0) {
        // lParam is zero for device changes that carry no record, so the casts come after that
        // test.
        auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(lParam);
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        std::lock_guard<std::mutex> lock(gMutex);
        gSeen.push_back({wParam, record->dbcc_name, header->dbch_devicetype, record->dbcc_classguid,
                         GetCurrentThreadId()});
    } else if (message == WM_DESTROY) {
        PostQuitMessage(0);
    }
    // WM_CLOSE relies on this call: the default handling destroys the window, WM_DESTROY then
    // posts the quit message, and the loop in Run ends.
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A thread with a hidden window that listens for HID interface events.
class ListeningWindow {
public:
    ListeningWindow() : thread_([this] { Run(); }) {
        EXPECT_TRUE(hidtest::WaitFor([this] { return ready_.load(); }));
    }
    ~ListeningWindow() {
        PostMessageW(hwnd_.load(), WM_CLOSE, 0, 0);
        thread_.join();
    }
    DWORD ThreadId() const { return threadId_.load(); }
    bool Created() const { return hwnd_.load() != nullptr; }

private:
    void Run() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = Proc;
        windowClass.lpszClassName = L"HidEventsTestWindow";
        RegisterClassExW(&windowClass);
        HWND hwnd = CreateWindowExW(0, L"HidEventsTestWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr);
        threadId_ = GetCurrentThreadId();
        hwnd_ = hwnd;
        // Set last, so whoever sees ready_ also sees the thread ID and the handle. It is set even
        // when creation failed, which lets the constructor return and Created() report false.
        ready_ = true;
        if (hwnd == nullptr) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // Unregisters before the dispatch below destroys the window that the registration
            // names.
            if (msg.message == WM_CLOSE && gNotify) UnregisterDeviceNotification(gNotify);
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    std::atomic<HWND> hwnd_{nullptr};
    std::atomic<DWORD> threadId_{0};
    std::atomic<bool> ready_{false};
    // Declared last: members are initialised in this order, and Run uses the three atomics as soon
    // as the thread starts.
    std::thread thread_;
};

std::vector<Seen> TakeSeen() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<Seen> seen;
    // Swapping leaves gSeen empty, so a call returns just the events since the one before.
    seen.swap(gSeen);
    return seen;
}

using HidEvents = hidtest::SimHidTest;

}  // namespace

TEST_F(HidEvents, PlugAndUnplugReachTheWindowOnItsThreadBeforeReturning) {
    ListeningWindow window;
    ASSERT_TRUE(window.Created());
    ASSERT_NE(gNotify, nullptr);

    auto paths =
        SimHid::PlugComposite(0x3B9E, 0x0F15, "0badcafe", {{0, 0, nullptr}, {1, 0, nullptr}});
    // Plug returns once the window procedure has run: no waiting needed.
    std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(seen.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].event, WPARAM{DBT_DEVICEARRIVAL});
        EXPECT_EQ(seen[i].path, std::wstring(paths[i].begin(), paths[i].end()));
        EXPECT_EQ(seen[i].deviceType, DWORD{DBT_DEVTYP_DEVICEINTERFACE});
        EXPECT_EQ(seen[i].classGuid, GUID_DEVINTERFACE_HID);
        EXPECT_EQ(seen[i].threadId, window.ThreadId());
    }

    ASSERT_TRUE(SimHid::Unplug(paths[0]));
    seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, WPARAM{DBT_DEVICEREMOVECOMPLETE});
    EXPECT_EQ(seen[0].path, std::wstring(paths[0].begin(), paths[0].end()));

    // No events for a refused plug, an unknown unplug, or when asked for none.
    EXPECT_FALSE(SimHid::Plug({paths[1], 0x3B9E, 0x0F15, 0x0100, nullptr}));
    // paths[1] is still plugged in above, and paths[0] is already gone here, so both calls are
    // refused.
    EXPECT_FALSE(SimHid::Unplug(paths[0]));
    SimHidInterface quiet{
        "\\\\?\\hid#vid_1234&pid_5678#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x1234,
        0x5678, 0x0100, nullptr};
    EXPECT_TRUE(SimHid::Plug(quiet, false));
    EXPECT_TRUE(SimHid::Unplug(quiet.path, false));
    EXPECT_TRUE(TakeSeen().empty());
    // Reset removes everything without events.
    SimHid::Reset();
    // paths[1] was still plugged in when Reset ran, so a removal event would have shown up here.
    EXPECT_TRUE(TakeSeen().empty());
}

TEST_F(HidEvents, UnregisteredWindowHearsNothingMore) {
    {
        ListeningWindow window;
        ASSERT_TRUE(window.Created());
        SimHid::Plug(
            {"\\\\?\\hid#vid_10e0&pid_aa55&col01#7&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
             0x10E0, 0xAA55, 0x0100, nullptr});
        EXPECT_EQ(TakeSeen().size(), 1u);
    }  // the window unregisters and its thread ends
    // The destructor has joined the window's thread by now, while the interface is still plugged
    // in; a leftover registration would be what puts an event in gSeen.
    SimHid::Unplug(
        "\\\\?\\hid#vid_10e0&pid_aa55&col01#7&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_TRUE(TakeSeen().empty());
}
