#include "platform/System.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<SystemKind> gKind{SystemKind::Linux};
std::atomic<bool> gChosen{false};
}  // namespace

bool UseSystem(SystemKind kind) {
    if (gChosen.exchange(true) && gKind.load() != kind) return false;
    gKind.store(kind);
    return true;
}

SystemKind CurrentSystem() {
    // The first look fixes the choice, so a process never mixes the two systems.
    gChosen.store(true);
    return gKind.load();
}

}  // namespace platform
