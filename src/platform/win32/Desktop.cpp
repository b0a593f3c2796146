// The simulated desktop on Windows: the system's CreateWindowExW, unless the simulation
// refuses the window (platform/sim/SimDesktop.h).
#define QX_WIN_NO_ROUTING
#include "platform/Win32.h"
#include "platform/sim/SimDesktop.h"

namespace platform {
namespace layer {

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
    if (sim::SimDesktop::TakeWindowCreationFailure()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return ::CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent,
                             menu, instance, param);
}

}  // namespace layer
}  // namespace platform
