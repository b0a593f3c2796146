#include "platform/sim/SimKernel.h"

#include <atomic>

namespace platform {
namespace sim {
namespace {

thread_local int tEventFailures = 0;
std::atomic<int> gRefused{0};

}  // namespace

void SimKernel::FailEventCreationOnThisThread(int count) {
    tEventFailures = count < 0 ? 0 : count;
}

int SimKernel::RefusedEventCreations() {
    return gRefused.load();
}

bool SimKernel::TakeEventCreationFailure() {
    if (tEventFailures <= 0) return false;
    --tEventFailures;
    gRefused.fetch_add(1);
    return true;
}

}  // namespace sim
}  // namespace platform
