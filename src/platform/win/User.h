// User32 subset: thread message queues, window classes and windows, timers, device
// notifications. Written for this project from the documented behaviour; only what the code
// uses. Every function may be called from any thread unless its comment says otherwise.
#pragma once

#ifdef _WIN32
// Windows: the system's own declarations.
#include "platform/win32/Api.h"
#else

#include "platform/win/Types.h"

#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef WINAPI
#define WINAPI
#endif

struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HMENU__;
typedef HMENU__* HMENU;
struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;
typedef PVOID HDEVNOTIFY;
typedef WORD ATOM;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    // Private to the message system: names the timer that produced a WM_TIMER (0 in one
    // posted by hand), so a message of a killed timer still finds that timer's procedure.
    DWORD lPrivate;
};
typedef MSG* LPMSG;

// RegisterClassExW accepts only cbSize == sizeof(WNDCLASSEXW) (80 bytes on 64-bit), as
// Windows does; anything else fails with ERROR_INVALID_PARAMETER.
struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

// What WM_CREATE's lParam points to.
struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

// Messages.
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_CLOSE 0x0010u
#define WM_COPYDATA 0x004Au
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_DEVICECHANGE 0x0219u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// PeekMessageW.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

// The parent that makes a message-only window.
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))

// Device notifications.
#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u

#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412u
#endif
#ifndef ERROR_MESSAGE_SYNC_ONLY
#define ERROR_MESSAGE_SYNC_ONLY 1159u
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816u
#endif

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

// 32 bytes here (WCHAR is 4 bytes). A notification's record is allocated to hold the whole
// NUL-terminated name, and dbcc_size says how large it is.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};

// Message queues. A thread gets its queue with its first GetMessageW, PeekMessageW, SetTimer
// or CreateWindowExW; the queue, its timers, the thread's windows and their device
// registrations end with the thread.
// Blocks until a message arrives; 0 for WM_QUIT, -1 for a bad argument (null msg, a window
// that does not exist), otherwise non-zero. Messages sent from other threads to this
// thread's windows run while it waits.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
// Fails with ERROR_INVALID_THREAD_ID when the thread has no queue (yet, or any more), with
// ERROR_NOT_ENOUGH_QUOTA when 10000 posted messages are waiting, and with
// ERROR_MESSAGE_SYNC_ONLY for a message that carries a pointer (see PostMessageW). A post to
// the id of a thread that has ended aborts debug builds: Windows reuses thread ids.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// Thread timers only (a window gives ERROR_NOT_SUPPORTED). The result is a new id unless
// idEvent names a live timer of the calling thread, which is then replaced; nothing may
// depend on how the ids are chosen.
// KillTimer(NULL, id) kills only a timer of the calling thread (another thread's: FALSE,
// ERROR_INVALID_PARAMETER, the timer runs on); the timer produces nothing more, but a
// WM_TIMER of it already retrieved (or peeked and left in the queue) is still dispatched, as
// on Windows. DispatchMessageW calls a WM_TIMER's lParam only if it is the procedure of one
// of the calling thread's timers, or of the killed timer that produced the message.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerProc);
BOOL KillTimer(HWND hwnd, UINT_PTR idEvent);

// Window classes are process-wide.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);

// The window belongs to the calling thread. The procedure gets WM_CREATE before this returns;
// -1 from it destroys the window (WM_DESTROY is sent) and the result is null.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// Only on the window's own thread (ERROR_ACCESS_DENIED elsewhere, as on Windows).
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// A window of that class (null: any) and name (null: any); null when none
// (ERROR_CLASS_DOES_NOT_EXIST for a class that is not registered).
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Posting refuses the system messages that carry a pointer, as Windows does
// (ERROR_MESSAGE_SYNC_ONLY): WM_CREATE, WM_NCCREATE, WM_SETTEXT, WM_GETTEXT, WM_COPYDATA, and
// WM_DEVICECHANGE with an event that has a record (wParam bit 0x8000).
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Device-interface notifications to a window (flags DEVICE_NOTIFY_WINDOW_HANDLE; anything
// else gives ERROR_NOT_SUPPORTED). The filter is a DEV_BROADCAST_DEVICEINTERFACE_W
// whose dbcc_classguid names the interface class.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

#endif  // _WIN32
