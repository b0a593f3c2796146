// The simulated HID system: HID interfaces that a test (or `qxmp-host --simulate`) plugs
// and unplugs, each with an optional responder that answers the reports written to it.
// SetupDiGetClassDevsA / CreateFileA / ReadFile / WriteFile / CancelIoEx work over these
// interfaces once platform::UseSystem(platform::SystemKind::Simulated) has been called.
//
// Typical test:
//
//   platform::UseSystem(platform::SystemKind::Simulated);
//   platform::sim::SimHid::Reset();
//   auto mcu = std::make_shared<platform::sim::SimMcu>();          // platform/sim/SimMcu.h
//   platform::sim::SimHid::PlugComposite(0x3B9E, 0x0F15, "1a2b3c4d",
//                                        {{0, 0, mcu}, {1, 0, nullptr}});
//   ... run the code under test ...
//   EXPECT_EQ(mcu->Requests().size(), 6u);
//
// Plug and Unplug deliver the device events (WM_DEVICECHANGE to every window registered
// with RegisterDeviceNotificationW) before they return, from the calling thread, with no
// lock of the simulation held. Unplug ends reads in progress with
// ERROR_DEVICE_NOT_CONNECTED and fails later calls on the handles opened before.
//
// Input reports: each handle opened with GENERIC_READ has its own queue (as Windows gives
// each file its own input buffer); an input report goes to every such handle open at the
// time it is delivered. A queue holds at most kInputQueueLimit reports; the oldest is
// dropped beyond that, as a HID ring buffer does.
//
// Threads: every function may be called from any thread. Responders run on the thread
// that calls WriteFile, with no lock of the simulation held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid/HidSystem.h"
#include "platform/win/Types.h"

namespace platform {
namespace sim {

// One written (output) report as the device received it.
using Report = std::vector<std::uint8_t>;

// How a responder (or a test) sends input reports from one interface.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    // Delivers `report` (1 to 64 bytes; longer is cut to 64) as an input report of the
    // interface after `delay` (zero: before Send returns). Reports sent with the same
    // delay from one thread arrive in the order sent. Nothing is delivered if the
    // interface is unplugged (or SimHid::Reset runs) before the delay has passed.
    virtual void Send(const Report& report,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
};

class HidResponder {
public:
    virtual ~HidResponder() = default;
    // Called for each report that WriteFile accepted on interface `path` (64 bytes, as
    // written), on the writer's thread. `sink` sends the answers; it stays usable after
    // the call returns (for later, unsolicited reports) as long as the interface is
    // plugged. A responder may serve several interfaces.
    virtual void OnWrite(const std::string& path, const Report& report, ReportSink& sink) = 0;
};

struct SimHidInterface {
    std::string path;  // Windows form; see MakeDevicePath (platform/linux/HidParse.h)
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0x0100;
    std::shared_ptr<HidResponder> responder;  // shared; null: writes accepted, no answers
};

// One interface of a composite device, for PlugComposite.
struct SimHidFunction {
    int interfaceNumber = -1;  // USB interface (mi_NN); -1: none in the path
    int collection = 0;        // top-level collection (colNN, 1-based); 0: none in the path
    std::shared_ptr<HidResponder> responder;
};

// Faults on demand, per interface. All start clear; Plug and Reset clear them.
struct SimHidFaults {
    bool failOpenQuery = false;  // CreateFileA with access 0 fails
    bool failOpenRead = false;   // CreateFileA with GENERIC_READ fails
    bool failOpenWrite = false;  // CreateFileA with GENERIC_WRITE fails
    DWORD openError = ERROR_ACCESS_DENIED;
    bool failAttributes = false;  // HidD_GetAttributes fails (ERROR_GEN_FAILURE)
    // Reads fail as on unplug (ERROR_DEVICE_NOT_CONNECTED): reads in progress end at once
    // and later reads fail, while the interface stays listed.
    bool failReads = false;
    bool failWrites = false;  // WriteFile fails with writeError; the responder is not called
    DWORD writeError = ERROR_GEN_FAILURE;
    // Writes succeed and are recorded, but the responder is not called: no answer.
    bool noAnswer = false;
};

class SimHid {
public:
    static constexpr std::size_t kInputQueueLimit = 32;

    // Unplugs everything without device events, drops pending delayed reports, fails the
    // handles still open, and clears the records. Call at the start of every test.
    static void Reset();

    // Adds an interface; false if its path is already present or empty. With `notify`,
    // delivers the arrival event before returning.
    static bool Plug(const SimHidInterface& interface, bool notify = true);

    // Plugs every function of one composite device (same vendor, product and instance),
    // in the order given, each with its arrival event; returns their paths (empty for a
    // function that could not be plugged). Paths come from MakeDevicePath with the
    // instance text "7&<instance>&0&NNNN" (NNNN: the collection index, 0-based, 4 hex
    // digits), for example, with instance "1a2b3c4d", function {0, 0}:
    //   \\?\hid#vid_3b9e&pid_0f15&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}
    static std::vector<std::string> PlugComposite(std::uint16_t vendorId, std::uint16_t productId,
                                                  const std::string& instance,
                                                  const std::vector<SimHidFunction>& functions,
                                                  bool notify = true);

    // Removes an interface; false if it is not present. Reads in progress on its handles
    // end with ERROR_DEVICE_NOT_CONNECTED; with `notify`, the removal event is delivered
    // after that, before returning.
    static bool Unplug(const std::string& path, bool notify = true);

    static bool IsPlugged(const std::string& path);

    // Replaces the faults of a present interface; false if it is not present.
    static bool SetFaults(const std::string& path, const SimHidFaults& faults);

    // Sends an input report from a present interface, as its device would on its own
    // (an unsolicited report); false if the interface is not present.
    static bool SendInputReport(const std::string& path, const Report& report,
                                std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    // Every report written to the interface (accepted by WriteFile) since it was plugged,
    // in order; kept after an unplug until Reset or the next Plug of the same path. At most
    // the latest limit per interface (kWrittenRecordLimit unless set; the oldest half goes
    // when it is reached): a long-running simulated host that never reads it sets a small
    // one (at least 2). Reset keeps the limit.
    static constexpr std::size_t kWrittenRecordLimit = 4096;
    static void SetWrittenRecordLimit(std::size_t limit);
    static std::vector<Report> WrittenReports(const std::string& path);

    // Handles now open on the interface (any access), for tests of handle ownership.
    static std::size_t OpenCount(const std::string& path);

    // ReadFile calls now waiting on the interface's handles: lets a test wait until a
    // reader is blocked before it unplugs, cancels or closes.
    static std::size_t BlockedReads(const std::string& path);

    // The seam implementation the Win32 calls use in simulation.
    static hid::HidSystem& System();
};

}  // namespace sim
}  // namespace platform
