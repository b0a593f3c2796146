#include "platform/Scenario.h"

#include <memory>

#include "platform/Mutex.h"
#include "platform/System.h"
#include "platform/scenario/ScenarioRunner.h"

namespace platform {
namespace {

// The process's one scenario. Never destroyed: its events may run until the process ends,
// and its thread must not meet the simulated world's statics being destroyed.
struct LoadedScenario {
    QX::Mutex mutex;  // serialises loading and stopping
    std::unique_ptr<scenario::ScenarioRunner> runner QX_GUARDED_BY(mutex);
};

LoadedScenario& Loaded() {
    static LoadedScenario* loaded = new LoadedScenario();
    return *loaded;
}

bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

}  // namespace

bool LoadScenario(const std::string& path, std::string* error) {
    if (!UseSystem(SystemKind::Simulated))
        return Fail(error, "cannot run the scenario " + path +
                               ": the process uses the real system already");
    LoadedScenario& loaded = Loaded();
    QX::MutexLock guard(loaded.mutex);
    // The earlier run's events end before the new file's world replaces its world.
    if (loaded.runner) loaded.runner->Stop();
    std::string reason;
    std::unique_ptr<scenario::ScenarioRunner> runner = scenario::ScenarioRunner::Load(path, reason);
    if (!runner) return Fail(error, reason);
    if (!runner->Start(&reason)) return Fail(error, "cannot run the scenario's events: " + reason);
    loaded.runner = std::move(runner);
    return true;
}

void StopScenario() {
    LoadedScenario& loaded = Loaded();
    QX::MutexLock guard(loaded.mutex);
    if (loaded.runner) loaded.runner->Stop();
}

}  // namespace platform
