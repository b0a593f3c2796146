// Window classes and windows: creation with WM_CREATE, destruction with WM_DESTROY, the
// default procedure, and posting and sending to a window from any thread.
#include <cwctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/core/Messaging.h"
#include "platform/sim/SimDesktop.h"
#include "platform/win/Kernel.h"

namespace platform {
namespace core {
namespace {

// Registered class atoms, as on Windows, come from 0xC000 up.
const ATOM kFirstClassAtom = 0xC000;
// Window handle values: far above the kernel handle table's values, so a HWND never names
// a kernel object.
const std::uintptr_t kFirstWindowHandle = std::uintptr_t{1} << 44;

struct WindowClass {
    std::wstring name;
    WNDPROC proc = nullptr;
    ATOM atom = 0;
};

struct WindowRegistry {
    QX::Mutex mutex;
    // Class names compare without regard to ASCII case, as on Windows.
    std::unordered_map<std::wstring, WindowClass> classes QX_GUARDED_BY(mutex);  // by folded name
    ATOM nextAtom QX_GUARDED_BY(mutex) = kFirstClassAtom;
    std::uintptr_t nextWindow QX_GUARDED_BY(mutex) = kFirstWindowHandle;
    std::unordered_map<std::uintptr_t, std::shared_ptr<WindowInfo>> windows QX_GUARDED_BY(mutex);
};
WindowRegistry& Windows() {
    static WindowRegistry* registry = new WindowRegistry;
    return *registry;
}

std::wstring Fold(LPCWSTR name) {
    std::wstring folded(name);
    for (wchar_t& c : folded)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return folded;
}

// A class named by an atom (a value below 0x10000, MAKEINTATOM) or by its name.
const WindowClass* FindClass(WindowRegistry& registry, LPCWSTR name) QX_REQUIRES(registry.mutex) {
    std::uintptr_t value = reinterpret_cast<std::uintptr_t>(name);
    if (value < 0x10000) {
        for (const auto& entry : registry.classes)
            if (entry.second.atom == value) return &entry.second;
        return nullptr;
    }
    auto it = registry.classes.find(Fold(name));
    return it == registry.classes.end() ? nullptr : &it->second;
}

// Takes a window out of every table once it is gone: its posted messages, its pending sent
// messages (their senders get 0) and its device registrations.
void RemoveWindow(const std::shared_ptr<WindowInfo>& window) {
    {
        QX::MutexLock lock(Windows().mutex);
        Windows().windows.erase(reinterpret_cast<std::uintptr_t>(window->hwnd));
    }
    DropWindowRegistrations(window->hwnd);
    std::vector<std::shared_ptr<SentMessage>> unserved;
    {
        MessageQueue& queue = *window->queue;
        QX::MutexLock lock(queue.mutex);
        for (auto it = queue.posted.begin(); it != queue.posted.end();)
            it = it->hwnd == window->hwnd ? queue.posted.erase(it) : it + 1;
        for (auto it = queue.sent.begin(); it != queue.sent.end();) {
            if ((*it)->hwnd == window->hwnd) {
                unserved.push_back(std::move(*it));
                it = queue.sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& message : unserved) Complete(message, 0);
}

}  // namespace

std::shared_ptr<WindowInfo> LookupWindow(HWND hwnd) {
    QX::MutexLock lock(Windows().mutex);
    auto it = Windows().windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    return it == Windows().windows.end() ? nullptr : it->second;
}

bool WithLiveWindow(HWND hwnd, const std::function<void()>& action) {
    QX::MutexLock lock(Windows().mutex);
    if (Windows().windows.count(reinterpret_cast<std::uintptr_t>(hwnd)) == 0) return false;
    action();
    return true;
}

void DropThreadWindows(DWORD threadId) {
    std::vector<std::shared_ptr<WindowInfo>> owned;
    {
        QX::MutexLock lock(Windows().mutex);
        for (const auto& entry : Windows().windows)
            if (entry.second->threadId == threadId) owned.push_back(entry.second);
    }
    for (const auto& window : owned) RemoveWindow(window);
}

}  // namespace core
}  // namespace platform

using namespace platform::core;

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) ||
        windowClass->lpfnWndProc == nullptr ||
        reinterpret_cast<std::uintptr_t>(windowClass->lpszClassName) < 0x10000 ||
        windowClass->lpszClassName[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WindowRegistry& registry = Windows();
    QX::MutexLock lock(registry.mutex);
    std::wstring key = Fold(windowClass->lpszClassName);
    if (registry.classes.count(key) != 0) {
        // The registered class stays as it is, and usable.
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    if (registry.nextAtom == 0) {  // wrapped: every atom is taken
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    WindowClass entry;
    entry.name = windowClass->lpszClassName;
    entry.proc = windowClass->lpfnWndProc;
    entry.atom = registry.nextAtom++;
    registry.classes.emplace(std::move(key), entry);
    return entry.atom;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
    if (className == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The simulated desktop may refuse windows, as one that is not ready yet does.
    if (platform::sim::SimDesktop::TakeWindowCreationFailure()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::shared_ptr<MessageQueue> queue = CurrentQueue(true);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return nullptr;
    }
    auto window = std::make_shared<WindowInfo>();
    LPCWSTR registeredName = nullptr;
    {
        WindowRegistry& registry = Windows();
        QX::MutexLock lock(registry.mutex);
        const WindowClass* windowClass = FindClass(registry, className);
        if (!windowClass) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        window->hwnd = reinterpret_cast<HWND>(registry.nextWindow);
        registry.nextWindow += 2;
        window->proc = windowClass->proc;
        window->classAtom = windowClass->atom;
        if (windowName != nullptr) window->title = windowName;
        window->threadId = queue->threadId;
        window->queue = queue;
        registeredName = className;
        registry.windows.emplace(reinterpret_cast<std::uintptr_t>(window->hwnd), window);
    }
    // The window exists for WM_CREATE, so the procedure can register for notifications.
    CREATESTRUCTW create{};
    create.lpCreateParams = param;
    create.hInstance = instance;
    create.hMenu = menu;
    create.hwndParent = parent;
    create.cy = height;
    create.cx = width;
    create.y = y;
    create.x = x;
    create.style = static_cast<LONG>(style);
    create.lpszName = windowName;
    create.lpszClass = registeredName;
    create.dwExStyle = exStyle;
    // As on Windows, a procedure that does not pass WM_NCCREATE on to DefWindowProcW (or
    // return TRUE itself) gets no window.
    if (window->proc(window->hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0) {
        window->destroying.store(true);
        window->proc(window->hwnd, WM_NCDESTROY, 0, 0);
        RemoveWindow(window);
        return nullptr;
    }
    LRESULT created = window->proc(window->hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create));
    if (created == -1) {
        DestroyWindow(window->hwnd);
        return nullptr;
    }
    return window->hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
    std::shared_ptr<WindowInfo> window = LookupWindow(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (window->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A DestroyWindow from within WM_DESTROY finds the window already on its way out.
    if (window->destroying.exchange(true)) return TRUE;
    window->proc(hwnd, WM_DESTROY, 0, 0);
    window->proc(hwnd, WM_NCDESTROY, 0, 0);  // the window's last message
    RemoveWindow(window);
    return TRUE;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    WindowRegistry& registry = Windows();
    QX::MutexLock lock(registry.mutex);
    ATOM atom = 0;
    if (className != nullptr) {
        const WindowClass* windowClass = FindClass(registry, className);
        if (!windowClass) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        atom = windowClass->atom;
    }
    // Of several, the one created last (Windows leaves the order to its Z-order).
    std::uintptr_t found = 0;
    for (const auto& entry : registry.windows) {
        const WindowInfo& window = *entry.second;
        if (window.destroying.load()) continue;
        if (atom != 0 && window.classAtom != atom) continue;
        if (windowName != nullptr && window.title != windowName) continue;
        if (entry.first > found) found = entry.first;
    }
    if (found == 0) SetLastError(ERROR_FILE_NOT_FOUND);
    return reinterpret_cast<HWND>(found);
}

BOOL IsWindow(HWND hwnd) {
    return LookupWindow(hwnd) ? TRUE : FALSE;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM, LPARAM) {
    if (message == WM_NCCREATE) return TRUE;
    if (message == WM_CLOSE) DestroyWindow(hwnd);
    return 0;
}
