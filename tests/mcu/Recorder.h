// Recording reporters: plain functions (the slot types have no context argument) that keep
// every call in process-wide lists, safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mcu/McuHandler.h"

namespace mcutest {

// Logs reporter calls so that a test can check what arrived, how often and in what order. Each
// Rec<N> function packs its arguments into a Call and adds it under a key made of a name and N,
// such as "bool1", which the test then reads back. The lists outlive a test, so clear them before
// counting afresh.
struct Call {
    std::string kind;  // "bool", "text", "list", "code"
    bool flag = false;
    bool nullText = false;
    std::string text;
    int length = 0;
    char delimiter = 0;
    int code = 0;
};

class Recorder {
public:
    // Never deleted, so a reporter still running at exit finds a live object.
    static Recorder& Get() {
        static Recorder* r = new Recorder;
        return *r;
    }
    void Clear(const std::string& name) {
        std::lock_guard<std::mutex> g(mutex_);
        calls_[name].clear();
    }
    void ClearAll() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
    }
    void Add(const std::string& name, Call call) {
        std::lock_guard<std::mutex> g(mutex_);
        calls_[name].push_back(std::move(call));
    }
    // Returns a copy made under the lock, so callers can walk it while others add. An unknown name
    // yields an empty list.
    std::vector<Call> Calls(const std::string& name) {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_[name];
    }
    // Takes no lock itself: Calls locks the same non-recursive mutex.
    std::size_t Count(const std::string& name) { return Calls(name).size(); }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Call>> calls_;
};

inline Call TextCall(const char* text, int length) {
    Call c;
    c.kind = "text";
    c.nullText = text == nullptr;
    // Copies by length, so embedded zeros survive; null, zero or negative input leaves the text
    // empty, with the raw length still recorded.
    if (text != nullptr && length > 0) c.text.assign(text, static_cast<std::size_t>(length));
    c.length = length;
    return c;
}

// One set of reporters per name; N tells sets apart (a callback and its replacement).
template <int N>
struct Rec {
    static std::string Name(const char* what) { return std::string(what) + std::to_string(N); }
    static void Bool(bool v) {
        Call c;
        c.kind = "bool";
        c.flag = v;
        Recorder::Get().Add(Name("bool"), c);
    }
    static void Text(const char* text, int length) {
        Recorder::Get().Add(Name("text"), TextCall(text, length));
    }
    static void Text2(const char* text, int length) {
        // The underscore keeps keys apart: without it, Text2 of set 1 would share "text21" with
        // Text of set 21.
        Recorder::Get().Add(Name("text2_"), TextCall(text, length));
    }
    static void List(const char* text, int length, char delimiter) {
        Call c = TextCall(text, length);
        c.kind = "list";
        c.delimiter = delimiter;
        Recorder::Get().Add(Name("list"), c);
    }
    static void Code(int v) {
        Call c;
        c.kind = "code";
        c.code = v;
        Recorder::Get().Add(Name("code"), c);
    }
    static void Code2(int v) {
        Call c;
        c.kind = "code";
        c.code = v;
        Recorder::Get().Add(Name("code2_"), c);
    }
};

}  // namespace mcutest
