// The layer's handle table on Windows. The simulation's kernel objects (device-information
// lists, files on simulated HID paths) live here; each is given the value of a real handle
// (an unnamed event reserved for it), so its value is unique among all the process's handles
// and the router tells the two kinds apart by looking the value up.
#define QX_WIN_NO_ROUTING
#include <pthread.h>

#include <map>

#include "platform/KernelObject.h"
#include "platform/Mutex.h"
#include "platform/Win32.h"

namespace platform {
namespace {

struct HandleTable {
    QX::Mutex mutex;
    std::map<HANDLE, std::shared_ptr<KernelObject>> objects QX_GUARDED_BY(mutex);
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // never destroyed: used until exit
    return *table;
}

}  // namespace

DWORD KernelObject::Wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
    if (!object) return nullptr;
    HANDLE reserved = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (reserved == nullptr) return nullptr;
    HandleTable& table = Table();
    QX::MutexLock lock(table.mutex);
    table.objects.emplace(reserved, std::move(object));
    return reserved;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    QX::MutexLock lock(table.mutex);
    auto it = table.objects.find(handle);
    return it == table.objects.end() ? nullptr : it->second;
}

std::size_t LiveHandleCount() {
    HandleTable& table = Table();
    QX::MutexLock lock(table.mutex);
    return table.objects.size();
}

HANDLE OpenThreadHandle(std::uintptr_t nativeThread) {
    // winpthreads keeps the thread's own Windows handle; the caller gets a duplicate of it
    // to close.
    HANDLE thread = pthread_gethandle(static_cast<pthread_t>(nativeThread));
    HANDLE duplicate = nullptr;
    if (thread == nullptr ||
        !::DuplicateHandle(::GetCurrentProcess(), thread, ::GetCurrentProcess(), &duplicate, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return duplicate;
}

// CloseHandle of one of the layer's handles: TRUE, or FALSE with ERROR_INVALID_HANDLE when
// the value names none of them.
BOOL layer::CloseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& table = Table();
        QX::MutexLock lock(table.mutex);
        auto it = table.objects.find(handle);
        if (it != table.objects.end()) {
            object = std::move(it->second);
            table.objects.erase(it);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Outside the table lock: OnClose may wake threads that then look up handles.
    object->OnClose();
    ::CloseHandle(handle);  // the reserved event
    return TRUE;
}

}  // namespace platform
