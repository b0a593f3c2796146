// platform/Win32.h on Windows: the system's own headers (Debian's mingw-w64), with the calls
// of the network and HID seams routed through the layer, so that a process may still choose
// the simulated system (tests, qxmp-host --simulate). Everything else (threads, events,
// messages, windows, timers, Winsock) is the real API, called directly.
//
// Each routed call becomes platform::win::<name>(...) (function-like macros, so other uses
// of the names, the seam's own enumerators among them, stay as they are): with the real system
// chosen it calls the system's function of that name, with the simulation the layer's
// implementation of it (src/platform/net, src/platform/hid, written against these same headers).
// File calls (CreateFileA, ReadFile, WriteFile, CancelIoEx, CloseHandle) go to the layer when the
// path or handle is one of the simulation's and to the system otherwise. CreateWindowExW goes
// through the layer with the simulation chosen only so that its desktop can refuse a window
// (platform/sim/SimDesktop.h); the window itself is always the system's.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The system headers need this order (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wlanapi.h>
#include <setupapi.h>
#include <dbt.h>
extern "C" {
#include <hidsdi.h>
}
// clang-format on
// {4D1E55B2-F16F-11CF-88CB-001111000030}, the HID device-interface class (hidclass.h has it
// only as a link-time symbol).
constexpr GUID GUID_DEVINTERFACE_HID = {
    0x4D1E55B2u, 0xF16Fu, 0x11CFu, {0x88u, 0xCBu, 0x00u, 0x11u, 0x11u, 0x00u, 0x00u, 0x30u}};

// The COM headers' keyword macro; the layer uses the word as a name.
#undef interface
// setupapi.h's name for its log-level type, which would turn glog's google::LogSeverity into
// google::DWORD.
#undef LogSeverity

#include <cstdint>

// Every routed call, with the signature of the system's header. X(return, name, params, args)
#define QX_WIN_ROUTED_CALLS(X)                                                                     \
    X(ULONG, GetAdaptersInfo, (PIP_ADAPTER_INFO a, PULONG b), (a, b))                              \
    X(DWORD, GetIfEntry, (PMIB_IFROW a), (a))                                                      \
    X(DWORD, ConvertLengthToIpv4Mask, (ULONG a, PULONG b), (a, b))                                 \
    X(ULONG, GetAdaptersAddresses, (ULONG a, ULONG b, PVOID c, PIP_ADAPTER_ADDRESSES d, PULONG e), \
      (a, b, c, d, e))                                                                             \
    X(DWORD, WlanOpenHandle, (DWORD a, PVOID b, PDWORD c, PHANDLE d), (a, b, c, d))                \
    X(DWORD, WlanCloseHandle, (HANDLE a, PVOID b), (a, b))                                         \
    X(DWORD, WlanEnumInterfaces, (HANDLE a, PVOID b, PWLAN_INTERFACE_INFO_LIST * c), (a, b, c))    \
    X(DWORD, WlanGetAvailableNetworkList,                                                          \
      (HANDLE a, const GUID* b, DWORD c, PVOID d, PWLAN_AVAILABLE_NETWORK_LIST* e),                \
      (a, b, c, d, e))                                                                             \
    X(VOID, WlanFreeMemory, (PVOID a), (a))                                                        \
    X(HDEVINFO, SetupDiGetClassDevsA, (const GUID* a, PCSTR b, HWND c, DWORD d), (a, b, c, d))     \
    X(BOOL, SetupDiEnumDeviceInterfaces,                                                           \
      (HDEVINFO a, PSP_DEVINFO_DATA b, const GUID* c, DWORD d, PSP_DEVICE_INTERFACE_DATA e),       \
      (a, b, c, d, e))                                                                             \
    X(BOOL, SetupDiGetDeviceInterfaceDetailA,                                                      \
      (HDEVINFO a, PSP_DEVICE_INTERFACE_DATA b, PSP_DEVICE_INTERFACE_DETAIL_DATA_A c, DWORD d,     \
       PDWORD e, PSP_DEVINFO_DATA f),                                                              \
      (a, b, c, d, e, f))                                                                          \
    X(BOOL, SetupDiDestroyDeviceInfoList, (HDEVINFO a), (a))                                       \
    X(VOID, HidD_GetHidGuid, (LPGUID a), (a))                                                      \
    X(BOOLEAN, HidD_GetAttributes, (HANDLE a, PHIDD_ATTRIBUTES b), (a, b))                         \
    X(HANDLE, CreateFileA,                                                                         \
      (LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g),           \
      (a, b, c, d, e, f, g))                                                                       \
    X(BOOL, ReadFile, (HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e), (a, b, c, d, e))   \
    X(BOOL, WriteFile, (HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e), (a, b, c, d, e)) \
    X(BOOL, CancelIoEx, (HANDLE a, LPOVERLAPPED b), (a, b))                                        \
    X(BOOL, CloseHandle, (HANDLE a), (a))                                                          \
    X(HDEVNOTIFY, RegisterDeviceNotificationW, (HANDLE a, LPVOID b, DWORD c), (a, b, c))           \
    X(BOOL, UnregisterDeviceNotification, (HDEVNOTIFY a), (a))                                     \
    X(HWND, CreateWindowExW,                                                                       \
      (DWORD a, LPCWSTR b, LPCWSTR c, DWORD d, int e, int f, int g, int h, HWND i, HMENU j,        \
       HINSTANCE k, LPVOID l),                                                                     \
      (a, b, c, d, e, f, g, h, i, j, k, l))

namespace platform {
namespace win {
#define QX_WIN_DECLARE(ret, name, params, args) ret name params;
// The routed calls the library makes: the system or the simulation, as chosen.
QX_WIN_ROUTED_CALLS(QX_WIN_DECLARE)
}  // namespace win
namespace layer {
// The layer's own implementations over the simulated system (src/platform/net, hid).
QX_WIN_ROUTED_CALLS(QX_WIN_DECLARE)
#undef QX_WIN_DECLARE
}  // namespace layer
}  // namespace platform

// The layer's implementation files define QX_PLATFORM_LAYER_IMPL: their definitions of these
// names become the layer's; everyone else calls the router. The router itself (and the
// layer's files that call the system directly) define QX_WIN_NO_ROUTING.
#ifndef QX_WIN_NO_ROUTING
#ifdef QX_PLATFORM_LAYER_IMPL
#define QX_WIN_ROUTE(name) platform::layer::name
#else
#define QX_WIN_ROUTE(name) platform::win::name
#endif
#define GetAdaptersInfo(...) QX_WIN_ROUTE(GetAdaptersInfo)(__VA_ARGS__)
#define GetIfEntry(...) QX_WIN_ROUTE(GetIfEntry)(__VA_ARGS__)
#define GetAdaptersAddresses(...) QX_WIN_ROUTE(GetAdaptersAddresses)(__VA_ARGS__)
#define ConvertLengthToIpv4Mask(...) QX_WIN_ROUTE(ConvertLengthToIpv4Mask)(__VA_ARGS__)
#define WlanOpenHandle(...) QX_WIN_ROUTE(WlanOpenHandle)(__VA_ARGS__)
#define WlanCloseHandle(...) QX_WIN_ROUTE(WlanCloseHandle)(__VA_ARGS__)
#define WlanEnumInterfaces(...) QX_WIN_ROUTE(WlanEnumInterfaces)(__VA_ARGS__)
#define WlanGetAvailableNetworkList(...) QX_WIN_ROUTE(WlanGetAvailableNetworkList)(__VA_ARGS__)
#define WlanFreeMemory(...) QX_WIN_ROUTE(WlanFreeMemory)(__VA_ARGS__)
#define SetupDiGetClassDevsA(...) QX_WIN_ROUTE(SetupDiGetClassDevsA)(__VA_ARGS__)
#define SetupDiEnumDeviceInterfaces(...) QX_WIN_ROUTE(SetupDiEnumDeviceInterfaces)(__VA_ARGS__)
#define SetupDiGetDeviceInterfaceDetailA(...) \
    QX_WIN_ROUTE(SetupDiGetDeviceInterfaceDetailA)(__VA_ARGS__)
#define SetupDiDestroyDeviceInfoList(...) QX_WIN_ROUTE(SetupDiDestroyDeviceInfoList)(__VA_ARGS__)
#define HidD_GetHidGuid(...) QX_WIN_ROUTE(HidD_GetHidGuid)(__VA_ARGS__)
#define HidD_GetAttributes(...) QX_WIN_ROUTE(HidD_GetAttributes)(__VA_ARGS__)
#undef CreateFile
#define CreateFileA(...) QX_WIN_ROUTE(CreateFileA)(__VA_ARGS__)
#define ReadFile(...) QX_WIN_ROUTE(ReadFile)(__VA_ARGS__)
#define WriteFile(...) QX_WIN_ROUTE(WriteFile)(__VA_ARGS__)
#define CancelIoEx(...) QX_WIN_ROUTE(CancelIoEx)(__VA_ARGS__)
#define CloseHandle(...) QX_WIN_ROUTE(CloseHandle)(__VA_ARGS__)
#undef RegisterDeviceNotification
#define RegisterDeviceNotificationW(...) QX_WIN_ROUTE(RegisterDeviceNotificationW)(__VA_ARGS__)
#define UnregisterDeviceNotification(...) QX_WIN_ROUTE(UnregisterDeviceNotification)(__VA_ARGS__)
#undef CreateWindowEx
#define CreateWindowExW(...) QX_WIN_ROUTE(CreateWindowExW)(__VA_ARGS__)
#endif  // QX_WIN_NO_ROUTING

// Flags of the WLAN calls that mingw-w64's wlanapi.h leaves out (documented values).
#ifndef WLAN_AVAILABLE_NETWORK_CONNECTED
#define WLAN_AVAILABLE_NETWORK_CONNECTED 0x00000001
#endif
#ifndef WLAN_AVAILABLE_NETWORK_HAS_PROFILE
#define WLAN_AVAILABLE_NETWORK_HAS_PROFILE 0x00000002
#endif
#ifndef WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES
#define WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES 0x00000001
#endif
#ifndef WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES
#define WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES 0x00000002
#endif

// What inet_addr returns, by its POSIX name, which the library's address tests use.
typedef ULONG in_addr_t;

// The library's code asks for the 32-bit error constants by these names on both systems.
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif
