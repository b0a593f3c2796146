// Kernel32 subset: threads, errors, time, handles, events, text conversion.
#pragma once

#include "platform/win/Types.h"

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2

#define CP_ACP 0u
#define CP_UTF8 65001u

DWORD GetCurrentThreadId();
// Pseudo-handle of the calling thread, accepted by SetThreadPriority.
HANDLE GetCurrentThread();
void Sleep(DWORD milliseconds);
DWORD GetTickCount();
DWORD GetLastError();
void SetLastError(DWORD error);

// Best effort: raising above normal may be refused by the system; the call then
// still returns TRUE when the handle is valid, since callers treat priority as a hint.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

BOOL CloseHandle(HANDLE handle);

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Only CP_UTF8 is supported. Sizing protocol as documented: with outputSize 0 the result is
// the size needed (NUL included when inputLength is -1); 0 means failure (GetLastError).
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR input, int inputLength, LPSTR output,
                        int outputSize, LPCSTR defaultChar, BOOL* usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR input, int inputLength, LPWSTR output,
                        int outputSize);
