// libFuzzer target: the scenario reader (platform::LoadScenario, qxmp-host --simulate) on
// arbitrary bytes. Both the JSON reader and the scenario checks must end every input with a
// verdict, never a crash, a hang or unbounded memory; a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/scenario/Json.h"
#include "platform/scenario/ScenarioRunner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    platform::scenario::JsonValue value;
    std::string error;
    const bool json = platform::scenario::ParseJson(text, value, error);
    if (!json && error.empty()) __builtin_trap();

    error.clear();
    auto runner = platform::scenario::ScenarioRunner::FromText(text, error, /*apply=*/false);
    if (!runner && error.empty()) __builtin_trap();
    if (runner && !json) __builtin_trap();  // a valid scenario is always valid JSON
    return 0;
}
