// Kernel objects behind HANDLE values. Every object that a handle names (event, file,
// thread, device-information list, ...) derives from KernelObject and is entered in the
// process-wide handle table; CloseHandle removes it. Lookups hand out shared ownership,
// so an operation in progress on one thread (a blocked ReadFile) keeps its object alive
// while another thread closes the handle.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win/Types.h"

namespace platform {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Called by CloseHandle once the handle is gone from the table, before the table
    // lets go of its reference: a file cancels its pending reads here.
    virtual void OnClose() {}
    // WaitForSingleObject on the object's handle: WAIT_OBJECT_0, WAIT_TIMEOUT, or
    // WAIT_FAILED with the last error set. Objects that cannot be waited on keep this
    // default, which fails with ERROR_INVALID_HANDLE.
    virtual DWORD Wait(DWORD milliseconds);
};

// Enters the object into the table and returns its new handle (never null, never
// INVALID_HANDLE_VALUE).
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object that a live handle names, or null (for closed, unknown or pseudo handles).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Number of live handles; lets tests show that nothing leaks.
std::size_t LiveHandleCount();

// A handle for a thread created with std::thread or pthread, as the utility library's
// Thread::GetHandle returns it. The caller closes it with CloseHandle.
HANDLE OpenThreadHandle(std::uintptr_t nativeThread);

}  // namespace platform
