// Which system the platform seams talk to. Chosen once per process, before any library
// object exists: the real Linux system by default, or the simulation (tests, demos).
#pragma once

namespace platform {

enum class SystemKind { Linux, Simulated };

// Selects the system. Call it before any seam is used; a later call with another kind is
// refused (returns false) once a seam has been used, so one process never mixes the two.
bool UseSystem(SystemKind kind);
SystemKind CurrentSystem();

}  // namespace platform
