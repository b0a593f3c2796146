// The real system through the router on Windows (under Wine in the test run): the IP helper,
// WLAN, SetupAPI and device-notification calls reach the system's own functions, and the
// library's enumeration runs on what they give. Windows only.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "netinfo/NetworkUtils.h"
#include "platform/KernelObject.h"
#include "platform/System.h"
#include "platform/Win32.h"

namespace {

// Each test starts by switching the platform layer to the Windows system; a failed switch is fatal
// in SetUp, so the test body is then skipped. The tests call Win32 functions directly, or
// NetworkUtils on top of them, and check return codes, record types and handles instead of
// particular addresses or devices, which differ between machines.
class WindowsSystem : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Windows)); }
};

TEST_F(WindowsSystem, AdapterCallsFollowTheDocumentedSizeProtocol) {
    ULONG size = 0;
    const ULONG first = GetAdaptersInfo(nullptr, &size);
    // ERROR_NO_DATA means there is no adapter to report, so size is then not used for a second
    // call.
    ASSERT_TRUE(first == ERROR_BUFFER_OVERFLOW || first == ERROR_NO_DATA) << first;
    if (first == ERROR_BUFFER_OVERFLOW) {
        std::vector<unsigned char> buffer(size);
        EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size),
                  ERROR_SUCCESS);
    }
    size = 0;
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<unsigned char> buffer(size);
    auto* addresses = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, addresses, &size), ERROR_SUCCESS);
    bool loopback = false;
    // The records are linked by pointers into buffer, so it has to outlive this walk.
    for (auto* a = addresses; a != nullptr; a = a->Next)
        loopback = loopback || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    EXPECT_TRUE(loopback);  // every system lists its loopback adapter here
}

TEST_F(WindowsSystem, EnumerationRunsOnTheSystemsTables) {
    NetworkInfoList list;
    NetworkUtils::GetNetworks(list, nullptr, nullptr);
    // Both loops also pass on empty lists, so a machine without a network adapter does not fail
    // here.
    for (const NetworkInfo& info : list.wired) {
        SCOPED_TRACE(info.adapterName);
        EXPECT_TRUE(NetworkUtils::IsValidIpAddr(info.ip.c_str()));
        EXPECT_EQ(info.type, 0);
    }
    for (const NetworkInfo& info : list.wireless) EXPECT_EQ(info.type, 1);
}

TEST_F(WindowsSystem, HidInterfaceListIsTheSystemsOwn) {
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO list =
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::LookupHandle(list), nullptr);  // not one of the simulation's
    DWORD count = 0;
    // count is both the index asked for and the number found: with two interfaces, indexes 0 and 1
    // succeed, 2 fails, and count stays 2. With none, index 0 fails the same way.
    for (;; ++count) {
        SP_DEVICE_INTERFACE_DATA data{};
        // SetupAPI rejects the structure unless its size is set before the call.
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(list, nullptr, &guid, count, &data)) break;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) << count << " interfaces";
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
}

LRESULT CALLBACK PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(WindowsSystem, DeviceNotificationsAreRegisteredWithTheSystem) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = PlainProc;
    windowClass.lpszClassName = L"QXWindowsSystemTest";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    // A message-only window is never shown; it exists here to give the registration a window
    // handle.
    HWND hwnd = CreateWindowExW(0, L"QXWindowsSystemTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_HID;
    HDEVNOTIFY notify = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(notify, nullptr) << GetLastError();
    // The registration refers to hwnd, so it is ended before the window is destroyed.
    EXPECT_TRUE(UnregisterDeviceNotification(notify));
    EXPECT_TRUE(DestroyWindow(hwnd));
}

}  // namespace
