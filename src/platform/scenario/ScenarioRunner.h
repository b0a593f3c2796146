// A simulated system read from a JSON scenario file: simulated adapters (and their wireless
// networks), a simulated MCU on one of the board's HID interface families, and timed events
// (plug, unplug, changes). Format: docs/scenario.md. Hosts reach it through
// platform::LoadScenario (platform/Scenario.h); tests and the fuzz target use it directly.
//
// The whole file is checked before anything is applied: unknown members, values of the
// wrong type or range, and events that name an adapter that does not exist at their time
// are refused with a message naming the place ("adapters[1].mac: ...").
//
// Threads: Load / FromText on the main thread before any library object exists; Start runs
// the timed events on a thread of the runner's own; Stop (or the destructor) ends it. The
// simulated world is changed only from that thread once Start has been called.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform/net/NetworkSystem.h"
#include "platform/scenario/Json.h"
#include "platform/sim/SimMcu.h"

namespace platform {
namespace scenario {

struct ScenarioMcu {
    std::uint16_t vendorId = 0x3B9E;
    std::uint16_t productId = 0x0F15;
    std::vector<platform::sim::SimHidFunction> functions;  // responder set on the MCU's one
    std::string instance = "1a2b3c4d";
    bool pluggedAtStart = true;
};

struct ScenarioEvent {
    long long atMs = 0;
    std::string action;  // plug-mcu, unplug-mcu, set-mcu, add-adapter, set-adapter, remove-adapter
    JsonValue arguments;
};

class ScenarioRunner {
public:
    // Reads (at most kJsonMaxInput bytes), checks and applies the file's starting world
    // (adapters, MCU). Null with `error` when the file cannot be read or is not a valid
    // scenario.
    static std::unique_ptr<ScenarioRunner> Load(const std::string& path, std::string& error);
    // The same from text, for tests and the fuzz target; applies nothing when `apply` is false.
    static std::unique_ptr<ScenarioRunner> FromText(const std::string& text, std::string& error,
                                                    bool apply = true);
    ~ScenarioRunner();
    ScenarioRunner(const ScenarioRunner&) = delete;
    ScenarioRunner& operator=(const ScenarioRunner&) = delete;

    // Runs the events, each at its atMs after this call. Stop ends the run early. False, with
    // `error` set, when the thread that runs them cannot be created.
    bool Start(std::string* error = nullptr);
    void Stop();

    // The events in the order they run (by atMs, file order among equal times).
    const std::vector<ScenarioEvent>& Events() const { return events_; }
    // The HID interface paths of the MCU while it is plugged (empty before and after).
    std::vector<std::string> McuPaths() const;

private:
    ScenarioRunner() = default;
    bool Parse(const JsonValue& root, std::string& error);
    bool ParseMcu(const JsonValue& mcu, std::string& error);
    // `wireless` tells, by index, the adapters of the starting world and whether each is wifi.
    bool ParseEvents(const JsonValue& events, std::map<std::uint32_t, bool> wireless,
                     std::string& error);
    void ApplyStart();
    void RunEvents();
    void Apply(const ScenarioEvent& event);
    void AddAdapter(const JsonValue& entry, std::vector<platform::net::Adapter>& adapters);
    void PlugMcu();
    void UnplugMcu();

    std::vector<JsonValue> adapters_;
    bool hasMcu_ = false;
    ScenarioMcu mcu_;
    platform::sim::SimMcu::Answers answers_;
    std::shared_ptr<platform::sim::SimMcu> simMcu_;
    std::vector<ScenarioEvent> events_;

    // The simulated wireless table as this runner last set it, and the GUID of each
    // wireless adapter by index (the simulation replaces the table whole).
    std::vector<platform::net::WirelessInterface> wireless_;
    std::map<std::uint32_t, GUID> wirelessGuids_;

    std::thread thread_;
    mutable QX::Mutex mutex_;
    std::condition_variable wake_;
    bool stop_ QX_GUARDED_BY(mutex_) = false;
    std::vector<std::string> mcuPaths_ QX_GUARDED_BY(mutex_);
};

}  // namespace scenario
}  // namespace platform
