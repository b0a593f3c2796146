// A simulated system for qxmp-host --simulate, read from a JSON scenario file: simulated
// adapters (and their wireless networks), a simulated MCU on one of the board's HID
// interface families, and timed events (plug, unplug, changes). Format: docs/scenario.md.
//
// Threads: Load on the main thread before any library object exists; Start runs the timed
// events on a thread of the runner's own; Stop (or the destructor) ends it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/Json.h"
#include "platform/sim/SimMcu.h"

namespace qxhost {

struct ScenarioMcu {
    std::uint16_t vendorId = 0x3B9E;
    std::uint16_t productId = 0x0F15;
    std::vector<platform::sim::SimHidFunction> functions;  // responder set on the MCU's one
    std::string instance = "1a2b3c4d";
    bool pluggedAtStart = true;
};

struct ScenarioEvent {
    long long atMs = 0;
    std::string action;  // plug-mcu, unplug-mcu, set-mcu, set-adapter, remove-adapter
    JsonValue arguments;
};

class ScenarioRunner {
public:
    // Reads, checks and applies the file's starting world (adapters, MCU). Null with
    // `error` when the file cannot be read or is not a valid scenario.
    static std::unique_ptr<ScenarioRunner> Load(const std::string& path, std::string& error);
    // The same from text, for tests and the fuzz target; applies nothing when `apply` is false.
    static std::unique_ptr<ScenarioRunner> FromText(const std::string& text, std::string& error,
                                                    bool apply = true);
    ~ScenarioRunner();

    void Start();
    void Stop();

    const std::vector<ScenarioEvent>& Events() const { return events_; }

private:
    ScenarioRunner() = default;
    bool Parse(const JsonValue& root, std::string& error);
    void ApplyStart();
    void RunEvents();
    void Apply(const ScenarioEvent& event);

    std::vector<JsonValue> adapters_;
    std::vector<JsonValue> wireless_;
    bool hasMcu_ = false;
    ScenarioMcu mcu_;
    platform::sim::SimMcu::Answers answers_;
    JsonValue mcuConfig_;
    std::shared_ptr<platform::sim::SimMcu> simMcu_;
    std::vector<std::string> mcuPaths_;
    std::vector<ScenarioEvent> events_;

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace qxhost
