// The desktop of the simulated system. Window creation can be refused, as Windows refuses
// it while the desktop is not yet ready at boot (or to a process without access to it):
// CreateWindowExW then returns null with ERROR_ACCESS_DENIED. Only with the simulated system
// chosen; the real system is never touched.
//
// Threads: any thread.
#pragma once

namespace platform {
namespace sim {

class SimDesktop {
public:
    // The next `count` window creations fail (negative: every one until Reset).
    static void FailWindowCreation(int count);
    // Window creations refused so far (since the last Reset).
    static int RefusedWindowCreations();
    // Window creation works again; the count starts over.
    static void Reset();

    // For the layer's CreateWindowExW: true (and one failure used up) when this creation
    // is to fail.
    static bool TakeWindowCreationFailure();
};

}  // namespace sim
}  // namespace platform
