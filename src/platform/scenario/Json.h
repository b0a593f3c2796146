// A small JSON reader for scenario files: objects, arrays, strings (with \u escapes to
// UTF-8), numbers, true/false/null, as RFC 8259 has them, and a leading UTF-8 byte-order mark.
// Strict where leniency would hide a mistake in a file: strings must be valid UTF-8, a member
// name may not repeat within an object, numbers have no leading zeros. Bounded: at most
// kJsonMaxInput bytes and kJsonMaxDepth nested arrays and objects; every failure is a message
// with the byte offset, never a crash.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace scenario {

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;                            // Array
    std::vector<std::pair<std::string, JsonValue>> members;  // Object, in file order

    bool IsObject() const { return kind == Kind::Object; }
    bool IsArray() const { return kind == Kind::Array; }
    // The member of that name, or null when absent (or this is no object).
    const JsonValue* Find(const std::string& name) const;
};

constexpr std::size_t kJsonMaxInput = 1 << 20;
constexpr int kJsonMaxDepth = 32;  // arrays and objects inside one another

// False with `error` ("offset N: ...") when `text` is not one JSON value.
bool ParseJson(const std::string& text, JsonValue& out, std::string& error);

}  // namespace scenario
}  // namespace platform
