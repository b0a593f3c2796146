// The router of the network and HID calls (see Api.h): the system's function, or the
// layer's over the simulation. The system is chosen once per process, so a call never mixes
// the two; calls on a handle go wherever the handle came from.
#define QX_WIN_NO_ROUTING
#include "platform/KernelObject.h"
#include "platform/System.h"
#include "platform/Win32.h"

namespace platform {
namespace win {
namespace {

bool Simulated() {
    return CurrentSystem() == SystemKind::Simulated;
}
bool LayerHandle(HANDLE handle) {
    return LookupHandle(handle) != nullptr;
}

}  // namespace

// Calls that reach the chosen system.
#define QX_BY_SYSTEM(ret, name, params, args)                \
    ret name params {                                        \
        return Simulated() ? layer::name args : ::name args; \
    }
QX_BY_SYSTEM(ULONG, GetAdaptersInfo, (PIP_ADAPTER_INFO a, PULONG b), (a, b))
QX_BY_SYSTEM(DWORD, GetIfEntry, (PMIB_IFROW a), (a))
QX_BY_SYSTEM(DWORD, ConvertLengthToIpv4Mask, (ULONG a, PULONG b), (a, b))
QX_BY_SYSTEM(ULONG, GetAdaptersAddresses,
             (ULONG a, ULONG b, PVOID c, PIP_ADAPTER_ADDRESSES d, PULONG e), (a, b, c, d, e))
QX_BY_SYSTEM(DWORD, WlanOpenHandle, (DWORD a, PVOID b, PDWORD c, PHANDLE d), (a, b, c, d))
QX_BY_SYSTEM(DWORD, WlanCloseHandle, (HANDLE a, PVOID b), (a, b))
QX_BY_SYSTEM(DWORD, WlanEnumInterfaces, (HANDLE a, PVOID b, PWLAN_INTERFACE_INFO_LIST* c),
             (a, b, c))
QX_BY_SYSTEM(DWORD, WlanGetAvailableNetworkList,
             (HANDLE a, const GUID* b, DWORD c, PVOID d, PWLAN_AVAILABLE_NETWORK_LIST* e),
             (a, b, c, d, e))
QX_BY_SYSTEM(HDEVINFO, SetupDiGetClassDevsA, (const GUID* a, PCSTR b, HWND c, DWORD d),
             (a, b, c, d))
QX_BY_SYSTEM(HANDLE, CreateFileA,
             (LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g),
             (a, b, c, d, e, f, g))
QX_BY_SYSTEM(HDEVNOTIFY, RegisterDeviceNotificationW, (HANDLE a, LPVOID b, DWORD c), (a, b, c))
QX_BY_SYSTEM(BOOL, UnregisterDeviceNotification, (HDEVNOTIFY a), (a))
QX_BY_SYSTEM(HWND, CreateWindowExW,
             (DWORD a, LPCWSTR b, LPCWSTR c, DWORD d, int e, int f, int g, int h, HWND i, HMENU j,
              HINSTANCE k, LPVOID l),
             (a, b, c, d, e, f, g, h, i, j, k, l))
// A device-information list is the simulation's whenever the simulation is chosen, so a
// destroyed one fails there as documented (ERROR_INVALID_HANDLE).
QX_BY_SYSTEM(BOOL, SetupDiEnumDeviceInterfaces,
             (HDEVINFO a, PSP_DEVINFO_DATA b, const GUID* c, DWORD d, PSP_DEVICE_INTERFACE_DATA e),
             (a, b, c, d, e))
QX_BY_SYSTEM(BOOL, SetupDiGetDeviceInterfaceDetailA,
             (HDEVINFO a, PSP_DEVICE_INTERFACE_DATA b, PSP_DEVICE_INTERFACE_DETAIL_DATA_A c,
              DWORD d, PDWORD e, PSP_DEVINFO_DATA f),
             (a, b, c, d, e, f))
QX_BY_SYSTEM(BOOL, SetupDiDestroyDeviceInfoList, (HDEVINFO a), (a))
#undef QX_BY_SYSTEM

VOID WlanFreeMemory(PVOID memory) {
    if (Simulated())
        layer::WlanFreeMemory(memory);
    else
        ::WlanFreeMemory(memory);
}

VOID HidD_GetHidGuid(LPGUID guid) {
    if (Simulated())
        layer::HidD_GetHidGuid(guid);
    else
        ::HidD_GetHidGuid(guid);
}

// Calls on a handle: the layer's when the handle is one of its own.
#define QX_BY_HANDLE(ret, name, params, args, handle)                \
    ret name params {                                                \
        return LayerHandle(handle) ? layer::name args : ::name args; \
    }
QX_BY_HANDLE(BOOLEAN, HidD_GetAttributes, (HANDLE a, PHIDD_ATTRIBUTES b), (a, b), a)
QX_BY_HANDLE(BOOL, ReadFile, (HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e),
             (a, b, c, d, e), a)
QX_BY_HANDLE(BOOL, WriteFile, (HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e),
             (a, b, c, d, e), a)
QX_BY_HANDLE(BOOL, CancelIoEx, (HANDLE a, LPOVERLAPPED b), (a, b), a)
QX_BY_HANDLE(BOOL, CloseHandle, (HANDLE a), (a), a)
#undef QX_BY_HANDLE

}  // namespace win
}  // namespace platform
