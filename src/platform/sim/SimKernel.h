// The simulated system's kernel objects. Event creation can be refused on one thread, as
// Windows refuses it to a process out of resources: CreateEventW then returns null with
// ERROR_NOT_ENOUGH_MEMORY. Only the layer's own CreateEventW consults it (Linux); on
// Windows the system's events serve every call and nothing is refused.
//
// Threads: any thread; a refusal armed on one thread affects only that thread's calls.
#pragma once

namespace platform {
namespace sim {

class SimKernel {
public:
    // The next `count` event creations on the calling thread fail.
    static void FailEventCreationOnThisThread(int count);
    // Event creations refused so far in the process.
    static int RefusedEventCreations();

    // For the layer's CreateEventW: true (and one failure used up) when this creation is to
    // fail.
    static bool TakeEventCreationFailure();
};

}  // namespace sim
}  // namespace platform
