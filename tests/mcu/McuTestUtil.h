// Helpers of the MCU link tests: the simulated system, a capture of the netcom log record,
// waiting for a condition with a deadline, and a composite MCU device on the simulated HID
// system.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/DrivenTime.h"
#include "common/Wait.h"
#include "netinfo/NetcomLog.h"
#include "platform/DrivenClock.h"
#include "platform/System.h"
#include "platform/Win32.h"
#include "platform/sim/SimHid.h"
#include "platform/sim/SimMcu.h"

namespace mcutest {

using platform::sim::Report;
using platform::sim::SimHid;
using platform::sim::SimMcu;

// Generous: the suite also runs under sanitizers on two cores.
constexpr auto kDeadline = std::chrono::seconds(20);

// `deadline` is real time; a driven clock moves on meanwhile.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = kDeadline) {
    return driventime::WaitFor(condition, deadline);
}

struct LogEntry {
    std::string unit;
    std::string function;
    int level = 0;
    std::string text;
};

// Every netcom log record ended while a capture is installed, from any thread.
class LogCapture {
public:
    LogCapture() {
        Clear();
        QXNetcomUtils::SetLogSink(&Sink);
    }
    ~LogCapture() { QXNetcomUtils::SetLogSink(nullptr); }

    std::vector<LogEntry> Entries() const {
        std::lock_guard<std::mutex> guard(Mutex());
        return Lines();
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().clear();
    }
    std::size_t Count(const std::string& function, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& e : Entries())
            if (e.function == function && e.text == text) ++n;
        return n;
    }
    // The texts of one function's lines, in order.
    std::vector<std::string> Texts(const std::string& function) const {
        std::vector<std::string> texts;
        for (const auto& e : Entries())
            if (e.function == function) texts.push_back(e.text);
        return texts;
    }
    bool WaitForLine(const std::string& function, const std::string& text) const {
        return WaitFor([&] { return Count(function, text) > 0; });
    }

private:
    static void Sink(const char* unit, int, const char* function, int level, const char* text) {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().push_back({unit, function, level, text});
    }
    static std::mutex& Mutex() {
        static std::mutex* m = new std::mutex;
        return *m;
    }
    static std::vector<LogEntry>& Lines() {
        static std::vector<LogEntry>* lines = new std::vector<LogEntry>;
        return *lines;
    }
};

// A fixture on the simulated HID system, emptied before and after each test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        SimHid::Reset();
    }
    void TearDown() override { SimHid::Reset(); }

    // The 638 board: a composite device whose interface 0 is the MCU.
    std::string Plug638(std::shared_ptr<SimMcu> mcu, const std::string& instance = "1a2b3c4d") {
        auto paths =
            SimHid::PlugComposite(0x3B9E, 0x0F15, instance, {{0, 0, mcu}, {1, 0, nullptr}});
        EXPECT_EQ(paths.size(), 2u);
        return paths.empty() ? std::string() : paths[0];
    }
};

// A 64-byte answer in the plain form, without the checksum (none is checked on input).
inline Report PlainReport(std::uint8_t command, std::uint8_t subCommand, const std::string& payload,
                          int lengthByte = -1) {
    Report r(64, 0);
    r[0] = 0xFB;
    r[1] = command;
    r[2] = subCommand;
    r[3] = static_cast<std::uint8_t>(lengthByte < 0 ? payload.size() : lengthByte);
    for (std::size_t i = 0; i < payload.size() && 5 + i < 64; ++i)
        r[5 + i] = static_cast<std::uint8_t>(payload[i]);
    return r;
}

}  // namespace mcutest
