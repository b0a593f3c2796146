// Helpers for the tests of the netcom service and the netcom SDK: a capture of the netcom log
// record, waits with deadlines, a simulated board MCU on its HID interface, and a teardown
// that leaves no service thread or MCU link running behind a test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/DrivenTime.h"
#include "common/Wait.h"
#include "mcu/McuHandler.h"
#include "netcom/McuHandlerWrap.h"
#include "netcom/QXNetcomService.h"
#include "netinfo/NetcomLog.h"
#include "platform/DeviceNotify.h"
#include "platform/DrivenClock.h"
#include "platform/System.h"
#include "platform/sim/SimHid.h"
#include "platform/sim/SimMcu.h"

namespace netcomtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct LogLine {
    std::string unit;
    std::string function;
    int level = 0;
    std::string text;
    Clock::time_point when;  // on the core's clock
    std::thread::id thread;
};

// Collects every netcom log line. A gate lets a test hold the thread that writes a chosen
// line inside the log statement (so inside the code that logs it) until the test opens it.
class LogCapture {
public:
    static void Install() {
        Clear();
        QXNetcomUtils::SetLogSink(&Sink);
    }

    static void Clear() {
        std::lock_guard<std::mutex> guard(Data().mutex);
        Data().lines.clear();
    }

    static std::vector<LogLine> Lines() {
        std::lock_guard<std::mutex> guard(Data().mutex);
        return Data().lines;
    }

    // Lines whose text equals `text` (and whose unit equals `unit`, unless empty).
    static std::size_t Count(const std::string& text, const std::string& unit = "") {
        std::size_t n = 0;
        for (const LogLine& line : Lines())
            if (line.text == text && (unit.empty() || line.unit == unit)) ++n;
        return n;
    }

    static std::size_t CountPrefix(const std::string& prefix) {
        std::size_t n = 0;
        for (const LogLine& line : Lines())
            if (line.text.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }

    // Time of the n-th (0-based) line with this text, if there is one.
    static bool TimeOf(const std::string& text, std::size_t n, Clock::time_point& when,
                       const std::string& unit = "") {
        for (const LogLine& line : Lines()) {
            if (line.text != text || (!unit.empty() && line.unit != unit)) continue;
            if (n-- == 0) {
                when = line.when;
                return true;
            }
        }
        return false;
    }

    static bool WaitForCount(const std::string& text, std::size_t n,
                             std::chrono::milliseconds limit, const std::string& unit = "") {
        return driventime::WaitFor(
            [&] {
                std::size_t found = 0;
                for (const LogLine& line : Lines())
                    if (line.text == text && (unit.empty() || line.unit == unit)) ++found;
                return found >= n;
            },
            limit);
    }

    // The next line with this text (from `unit`) blocks its writer until OpenGate().
    static void ArmGate(const std::string& text, const std::string& unit) {
        std::lock_guard<std::mutex> guard(Data().mutex);
        Data().gateText = text;
        Data().gateUnit = unit;
        Data().gateArmed = true;
        Data().gateHeld = false;
        Data().gateOpen = false;
    }
    static bool WaitGateHeld(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(Data().mutex);
        return Data().changed.wait_for(lock, limit, [] { return Data().gateHeld; });
    }
    static void OpenGate() {
        std::lock_guard<std::mutex> guard(Data().mutex);
        Data().gateOpen = true;
        Data().changed.notify_all();
    }

private:
    struct Store {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<LogLine> lines;
        std::string gateText;
        std::string gateUnit;
        bool gateArmed = false;
        bool gateHeld = false;
        bool gateOpen = false;
    };
    // Never destroyed: library threads may still log while the process exits.
    static Store& Data() {
        static Store* store = new Store;
        return *store;
    }

    static void Sink(const char* unit, int, const char* function, int level, const char* text) {
        std::unique_lock<std::mutex> lock(Data().mutex);
        Data().lines.push_back(
            LogLine{unit, function, level, text, platform::ClockNow(), std::this_thread::get_id()});
        Data().changed.notify_all();
        if (Data().gateArmed && Data().gateText == text && Data().gateUnit == unit) {
            Data().gateArmed = false;
            Data().gateHeld = true;
            Data().changed.notify_all();
            Data().changed.wait(lock, [] { return Data().gateOpen; });
        }
    }
};

// The service's and the wrapper's lines with their times, for failure messages.
inline std::string ServiceLog() {
    std::string out;
    const auto lines = LogCapture::Lines();
    if (lines.empty()) return out;
    const Clock::time_point start = lines.front().when;
    for (const LogLine& line : lines) {
        if (line.unit != "QXNetcomService" && line.unit != "McuHandlerWrap") continue;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(line.when - start).count();
        out += "\n  " + std::to_string(ms) + " ms " + line.function + ": " + line.text;
    }
    return out;
}

// `limit` is real time; the driven clock moves on meanwhile.
template <class F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 10000ms) {
    return driventime::WaitFor(condition, limit);
}

// Runs `body` on a thread of its own and aborts the test program if it has not returned
// within `limit`: a hang is reported as such instead of as a ctest timeout.
inline void RunWithin(std::chrono::milliseconds limit, const char* what,
                      const std::function<void()>& body) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread worker([&] {
        body();
        std::lock_guard<std::mutex> guard(mutex);
        finished = true;
        done.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, limit, [&] { return finished; })) {
            std::fprintf(stderr, "HANG: %s did not return within %lld ms\n", what,
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
    }
    worker.join();
}

// The 638 board's MCU: vendor 3B9E, product 0F15, interface 0 (path filter "mi_00").
constexpr std::uint16_t kBoardVendor = 0x3B9E;
constexpr std::uint16_t kBoardProduct = 0x0F15;

// {4D1E55B2-F16F-11CF-88CB-001111000030}
constexpr GUID kHidClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

inline std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// A device notification as the system would send it, without plugging anything.
inline void Notify(const std::string& path, bool arrival) {
    platform::DeliverDeviceInterfaceEvent(kHidClass, arrival, Widen(path));
}

// Answers of a board whose wireless link is up.
inline platform::sim::SimMcu::Answers WirelessBoard() {
    platform::sim::SimMcu::Answers answers;
    answers.boardName = "ZLKM638_1G_320";
    answers.ip = "192.168.1.50";
    answers.networkName = "BoardNet";
    answers.macs = {"00:1A:2B:3C:4D:5E", "AA:BB:CC:DD:EE:FF"};
    answers.networkType = 1;
    answers.networkState = 3;
    return answers;
}

inline std::size_t StartupCalls() {
    return LogCapture::Count("Start up", "McuHandlerWrap");
}
inline std::size_t StartupResults() {
    return LogCapture::CountPrefix("McuStartupCB: ");
}

inline bool BoardRecord(NetworkInfo& info, std::vector<std::string>& macs) {
    return QXNetcomService::Instance()->GetMcuNetworkInfo(info, macs);
}

// Simulated system, clean HID world, log capture. Teardown ends the link and the service,
// waiting out start-ups still in flight (their callbacks would create a new service).
class NetcomFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        // The 5 s request timeouts, the 5000 ms retry and the pauses pass on driven time.
        platform::DriveClock();
        platform::sim::SimHid::Reset();
        LogCapture::Install();
    }

    void TearDown() override {
        RunWithin(60000ms, "netcom teardown", [] { Quiesce(); });
        platform::sim::SimHid::Reset();
        // The board's facts and picture, and a MAC list begun, outlive every service; the
        // next test of the program starts as a fresh process does, without a board.
        QXNetcomService::ResetBoardForTesting();
        McuHandler::ResetMacList();
    }

    // Plugs the board MCU on its interface 0; returns the interface's path.
    std::string PlugBoard(const std::shared_ptr<platform::sim::SimMcu>& mcu, bool notify,
                          const std::string& instance = "7&1a2b3c4d&0") {
        auto paths = platform::sim::SimHid::PlugComposite(kBoardVendor, kBoardProduct, instance,
                                                          {{0, 0, mcu}}, notify);
        EXPECT_EQ(paths.size(), 1u);
        EXPECT_FALSE(paths.empty() || paths[0].empty());
        return paths.empty() ? std::string() : paths[0];
    }

    // Ends every service and leaves the MCU link idle with none of its threads behind.
    // Start-ups in flight finish first (their callbacks may create a service anew), so
    // this repeats until one round ran with nothing but its own probe: a start-up of the
    // test's own (on a working board, so that the shutdown releases its thread) that is
    // answered, then a shutdown and the end of the service.
    static void Quiesce() {
        platform::sim::SimHid::Reset();
        auto mcu = std::make_shared<platform::sim::SimMcu>();
        platform::sim::SimHid::PlugComposite(kBoardVendor, kBoardProduct, "7&7e1ea5e0&0",
                                             {{0, 0, mcu}}, /*notify=*/false);
        for (int round = 0; round < 50; ++round) {
            const std::size_t serviceLines = ServiceLines();
            const bool probed = ProbeStartup();
            McuShutdown();
            QXNetcomService::DestroyInstance();
            std::this_thread::sleep_for(20ms);
            if (probed && ServiceLines() == serviceLines) return;
        }
    }

private:
    static std::size_t ServiceLines() {
        std::size_t n = 0;
        for (const LogLine& line : LogCapture::Lines())
            if (line.unit == "QXNetcomService") ++n;
        return n;
    }

    // A start-up of the test's own. While another one is in flight McuStartup drops the
    // request, so it is asked again until it is answered; true for a successful answer.
    static bool ProbeStartup() {
        static std::atomic<int> answers{0};
        static std::atomic<bool> lastOk{false};
        const int before = answers.load();
        const auto probe = [](bool ok) {
            lastOk = ok;
            ++answers;
        };
        const auto end = Clock::now() + 20000ms;
        while (answers.load() == before && Clock::now() < end) {
            McuStartup(probe);
            WaitFor([&] { return answers.load() != before; }, 300ms);
        }
        return answers.load() != before && lastOk.load();
    }
};

}  // namespace netcomtest
