// Kernel32 subset: threads, errors, time, handles, events, text conversion.
#pragma once

#ifdef _WIN32
// Windows: the system's own declarations.
#include "platform/win32/Api.h"
#else

#include "platform/win/Types.h"

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define CP_ACP 0u
#define CP_UTF8 65001u

// Conversion flag: fail on text that cannot be converted instead of writing U+FFFD.
#define WC_ERR_INVALID_CHARS 0x00000080u
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#endif

DWORD GetCurrentThreadId();
void Sleep(DWORD milliseconds);
DWORD GetTickCount();
DWORD GetLastError();
void SetLastError(DWORD error);

// On a handle from platform::OpenThreadHandle. Best effort: raising above normal may be
// refused by the system; the call then still returns TRUE when the handle is valid, since
// callers treat priority as a hint. GetThreadPriority gives the value last set.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// A handle that was closed already aborts debug builds (Windows may have given its value to
// another object since); release builds fail with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle);

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Only CP_UTF8 is supported (WCHAR text is UTF-32 here). Invalid code points (surrogates,
// values above 0x10FFFF) become U+FFFD unless WC_ERR_INVALID_CHARS is given; then the call
// fails with ERROR_NO_UNICODE_TRANSLATION.
// A too small output fails with ERROR_INSUFFICIENT_BUFFER. Sizing protocol as documented: with
// outputSize 0 the result is the size needed (NUL included when inputLength is -1); 0 means failure
// (GetLastError).
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR input, int inputLength, LPSTR output,
                        int outputSize, LPCSTR defaultChar, BOOL* usedDefaultChar);

#endif  // _WIN32
