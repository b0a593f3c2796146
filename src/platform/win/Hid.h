// SetupAPI, HID and file subset: finding HID device interfaces, their attributes, and
// moving reports through files opened on their device paths. Declared for this project
// from the documented behaviour; implemented over the HID seam (platform/hid/HidSystem.h),
// which is the simulated system or Linux hidraw.
//
// Device paths have the Windows form, lower case as Windows reports them:
//   \\?\hid#vid_3b9e&pid_0f15&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}
// so substring filters such as "mi_00" or "col01" select the same interfaces as on Windows.
//
// Threads: every function may be called from any thread. A ReadFile blocked on one thread
// is ended by CancelIoEx or CloseHandle of the same handle from another thread.
#pragma once

#ifdef _WIN32
// Windows: the system's own declarations.
#include "platform/win32/Api.h"
#else

#include "platform/win/Kernel.h"
#include "platform/win/Types.h"

typedef unsigned char BOOLEAN;
typedef DWORD* PDWORD;
typedef const char* PCSTR;

// Extra error codes of this area (winerror.h values).
#define ERROR_INVALID_USER_BUFFER 1784u

// ---- SetupAPI ----------------------------------------------------------------------

// A device-information list: a handle (a kernel object of this layer) that
// SetupDiDestroyDeviceInfoList closes. INVALID_HANDLE_VALUE on failure.
typedef PVOID HDEVINFO;

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u

struct SP_DEVINFO_DATA;  // never filled by this layer; callers pass NULL
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

// cbSize must be sizeof(SP_DEVICE_INTERFACE_DATA) (32 here, as on 64-bit Windows); anything
// else, the 32-bit layout's 28 included, fails with ERROR_INVALID_USER_BUFFER.
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;  // SPINT_ACTIVE for present interfaces
    ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;

#define SPINT_ACTIVE 0x00000001u

// Variable-length record: DevicePath runs to the end of the buffer the caller allocated.
// cbSize must be sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) (8 here, as on 64-bit Windows);
// anything else, the 32-bit layout's 5 included, fails with ERROR_INVALID_USER_BUFFER.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_A* PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

// {4D1E55B2-F16F-11CF-88CB-001111000030}: the HID device-interface class.
constexpr GUID GUID_DEVINTERFACE_HID = {
    0x4D1E55B2u, 0xF16Fu, 0x11CFu, {0x88u, 0xCBu, 0x00u, 0x11u, 0x11u, 0x00u, 0x00u, 0x30u}};

// Snapshot of the interfaces present now, for the HID class only: flags must contain
// DIGCF_PRESENT | DIGCF_DEVICEINTERFACE and classGuid must be GUID_DEVINTERFACE_HID;
// otherwise INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER (another class has no
// interfaces here: an empty list). enumerator and hwndParent are ignored.
struct HWND__;
typedef HWND__* HWND;
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND hwndParent,
                              DWORD flags);

// Interface number `memberIndex` of the snapshot. FALSE with ERROR_NO_MORE_ITEMS past
// the last one; ERROR_INVALID_HANDLE for a bad list; ERROR_INVALID_USER_BUFFER for a bad
// cbSize. deviceInfoData must be NULL (no per-device filter).
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA deviceInterfaceData);

// Size-query protocol, as documented: with detail NULL and detailSize 0 the call returns
// FALSE with ERROR_INSUFFICIENT_BUFFER and stores the size needed in *requiredSize
// (offsetof DevicePath + path length + NUL). With a buffer of at least that size and a
// valid cbSize it copies the NUL-terminated path and returns TRUE; a smaller buffer gives
// FALSE with ERROR_INSUFFICIENT_BUFFER (and the size). The interface is the one that
// SetupDiEnumDeviceInterfaces returned for this list (its Reserved field names it).
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);

// ---- HID ---------------------------------------------------------------------------

struct HIDD_ATTRIBUTES {
    ULONG Size;  // set by the caller to sizeof(HIDD_ATTRIBUTES)
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
typedef HIDD_ATTRIBUTES* PHIDD_ATTRIBUTES;

void HidD_GetHidGuid(LPGUID hidGuid);

// Works on any file handle opened on a HID path, the query-only one (access 0) included.
// FALSE (ERROR_INVALID_HANDLE) for a handle that is not such a file.
BOOLEAN HidD_GetAttributes(HANDLE hidDeviceObject, PHIDD_ATTRIBUTES attributes);

// ---- Files on HID device paths ----------------------------------------------------

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

// Opaque: the code uses synchronous handles only; overlapped I/O is not supported and a
// non-null OVERLAPPED fails the call with ERROR_NOT_SUPPORTED.
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

// Opens a HID device path (Windows form, as SetupDiGetDeviceInterfaceDetailA gives it).
// desiredAccess: 0 (query only: attributes, no reads or writes), GENERIC_READ,
// GENERIC_WRITE or both. creationDisposition must be OPEN_EXISTING; FILE_FLAG_OVERLAPPED
// is refused (ERROR_NOT_SUPPORTED). Failures give INVALID_HANDLE_VALUE and set the last
// error: ERROR_FILE_NOT_FOUND for a path that is not present, ERROR_ACCESS_DENIED (or
// whatever the system reports) when the interface cannot be opened in that mode.
// CloseHandle closes the file; reads blocked in it then end with ERROR_OPERATION_ABORTED.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Blocks until one input report arrives (report ID byte first, as Windows gives it) and
// copies it; *bytesRead = its length (64 for the MCU's reports). bytesToRead must be at
// least 64 (ERROR_INVALID_USER_BUFFER otherwise). Failures give FALSE, *bytesRead 0:
// ERROR_DEVICE_NOT_CONNECTED when the device is gone (also for a read blocked at the
// unplug), ERROR_OPERATION_ABORTED when CancelIoEx or CloseHandle ended it,
// ERROR_ACCESS_DENIED on a handle opened without GENERIC_READ, ERROR_INVALID_HANDLE.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);

// Sends one output report (report ID byte first); bytesToWrite must be 64, the size of the
// MCU's output report (ERROR_INVALID_USER_BUFFER otherwise). TRUE with *bytesWritten 64,
// or FALSE with *bytesWritten 0: ERROR_DEVICE_NOT_CONNECTED, ERROR_ACCESS_DENIED on a
// handle opened without GENERIC_WRITE, ERROR_GEN_FAILURE for a device error.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);

// Ends every ReadFile in progress on `file` (on any thread) with ERROR_OPERATION_ABORTED
// and returns TRUE; with no read in progress it returns FALSE with ERROR_NOT_FOUND, as
// documented, and a read started afterwards is not affected. A caller that stops a reader
// thread therefore sets its stop flag first and repeats CancelIoEx until the thread has
// left ReadFile (or closes the handle, which also fails every later ReadFile on it).
// overlapped must be NULL (all I/O of the handle).
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

#endif  // _WIN32
