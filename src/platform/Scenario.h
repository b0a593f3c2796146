// A simulated display for a host's own tests and demos: the adapters, the board's MCU with its
// answers and the timed events of a scenario file (docs/scenario.md), as `qxmp-host --simulate`
// runs them.
//
// Threads: call LoadScenario on one thread (the host's main thread) before any library object
// exists. The events run on a thread of the library's own from then on; StopScenario ends it.
#pragma once

#include <string>

namespace platform {

// Selects the simulated system (platform/System.h), fills it from the scenario file at `path`
// and starts the file's timed events, each at its atMs after this call. The whole file is
// checked before anything is applied. False, with the reason in `error` (when not null), when
// the file cannot be read or is not a valid scenario ("FILE: adapters[1].mac: ..."), when the
// process uses the real system already, or when the thread of the events cannot be created.
// A second call stops the events of the first and starts the world anew from its own file.
bool LoadScenario(const std::string& path, std::string* error);

// Ends the events of the loaded scenario (the simulated world keeps its state); waits for an
// event that is being applied. Nothing happens when no scenario runs.
void StopScenario();

}  // namespace platform
