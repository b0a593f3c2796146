// Which system the platform seams talk to. Chosen once per process, before any library
// object exists: the real system by default (Linux, or Windows' own API there), or the
// simulation (tests, demos).
#pragma once

namespace platform {

// Linux names the system the process runs on, Windows included (Windows is the same value).
enum class SystemKind { Linux, Simulated, Windows = Linux };

// Selects the system. Call it before any seam is used; a later call with another kind is
// refused (returns false) once a seam has been used, so one process never mixes the two.
bool UseSystem(SystemKind kind);
SystemKind CurrentSystem();

}  // namespace platform
