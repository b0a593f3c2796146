// The MCU manager on the simulated HID system: detection order and its log lines, the
// classification of device paths, the read thread's life, and a Stop that never hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "McuTestUtil.h"
#include "mcu/McuManager.h"

namespace {

using mcutest::LogCapture;
using mcutest::Report;
using mcutest::SimHid;
using mcutest::SimMcu;
using mcutest::WaitFor;

// Every call of the manager's data callback.
class DataLog {
public:
    // The callback captures this DataLog by pointer and is called from the manager's read thread.
    // Tests therefore declare the DataLog before the manager: locals are destroyed in reverse
    // order, so the manager goes first.
    void Attach(McuManager& manager) {
        manager.SetOnData([this](const char* bytes, int length) {
            std::lock_guard<std::mutex> g(mutex_);
            // Copies 64 bytes whatever the length says, so even a zero-length call must pass a
            // readable 64-byte buffer. The unplug test relies on this when it compares the final
            // call's bytes with 64 zeros.
            calls_.push_back({Report(bytes, bytes + 64), length});
        });
    }
    struct Entry {
        Report bytes;
        int length;
    };
    // Returns a copy taken under the lock, so a test can index and iterate over it while the read
    // thread keeps appending.
    std::vector<Entry> Calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> calls_;
};

// Runs `work` on its own thread and tells whether it ended within the deadline; a hung
// call fails the test instead of hanging the suite.
bool EndsInTime(std::function<void()> work,
                std::chrono::seconds deadline = std::chrono::seconds(20)) {
    // The flag is shared because the thread is detached: after a missed deadline this function
    // returns while the thread may still run and set the flag later.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work, done] {
        work();
        done->store(true);
    }).detach();
    return WaitFor([&] { return done->load(); }, deadline);
}

class McuManagerTest : public mcutest::SimTest {};

TEST_F(McuManagerTest, DetectsEachFamilyWithItsLine) {
    struct Case {
        const char* label;
        std::uint16_t vid, pid;
        int interfaceNumber, collection;
        std::uint32_t type;
        const char* line;
    };
    const Case cases[] = {
        {"638", 0x3B9E, 0x0F15, 0, 0, 3, "The MCU is 638 type: 0x3B9E 0x0F15 \n"},
        {"309", 0x10E0, 0xAA55, -1, 1, 1, "The MCU is 309 type: 0x10E0 0xAA55 \n"},
        {"touch adapter", 0x3B9E, 0x0001, -1, 3, 2,
         "The MCU is  adapter by  HuaXin_TOUCH type: 0x3B9E 0x0001 \n"},
        {"common", 0x3B9E, 0x0F22, 0, 2, 6, "The MCU is common halvo hiddev \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Unplugs the previous row's device. With the 638 board still attached, the 309 row would
        // be detected as type 3, since the 638 is preferred.
        SimHid::Reset();
        auto paths = SimHid::PlugComposite(c.vid, c.pid, "12345678",
                                           {{c.interfaceNumber, c.collection, nullptr}}, false);
        ASSERT_EQ(paths.size(), 1u);
        LogCapture logs;
        DataLog data;  // outlives the manager's read thread
        McuManager manager;
        data.Attach(manager);
        ASSERT_TRUE(manager.Start());
        EXPECT_EQ(manager.GetMcuType(), c.type);
        // The whole list is compared, so an additional line from the detection fails the row as
        // well as a wrong one.
        EXPECT_EQ(logs.Texts("McuManager::OpenOneHalvoHidDev"),
                  (std::vector<std::string>{"excute !", c.line}));
        // A started manager holds its device open twice, and Stop has to release both: the count
        // goes from 2 back to 0.
        EXPECT_EQ(SimHid::OpenCount(paths[0]), 2u);
        manager.Stop();
        EXPECT_EQ(SimHid::OpenCount(paths[0]), 0u);
        EXPECT_EQ(manager.GetMcuType(), 0u);
    }
}

TEST_F(McuManagerTest, The638BoardIsPreferredOverThe309) {
    // The 309 is plugged first, so picking the 638 cannot be a matter of plug order.
    SimHid::PlugComposite(0x10E0, 0xAA55, "11111111", {{-1, 1, nullptr}}, false);
    auto p638 = SimHid::PlugComposite(0x3B9E, 0x0F15, "22222222", {{0, 0, nullptr}}, false);
    DataLog data;  // outlives the manager's read thread
    McuManager manager;
    data.Attach(manager);
    ASSERT_TRUE(manager.Start());
    EXPECT_EQ(manager.GetMcuType(), 3u);
    EXPECT_EQ(SimHid::OpenCount(p638[0]), 2u);
}

TEST_F(McuManagerTest, NoMcuAttached) {
    LogCapture logs;
    McuManager manager;
    EXPECT_FALSE(manager.Start());
    EXPECT_FALSE(manager.IsStarted());
    EXPECT_EQ(manager.GetMcuType(), 0u);
    EXPECT_EQ(logs.Texts("McuManager::OpenOneHalvoHidDev"),
              (std::vector<std::string>{"excute !", "there is no halvo mcu ! \n"}));
    // 35 pair tries, each followed by its pause.
    EXPECT_EQ(logs.Count("HidManager::FindExsitHalvoDev", "excute !"), 4u);
    std::uint8_t report[64] = {};
    // Starts as true so that the false expected below can only have been written by WriteReport.
    bool sent = true;
    EXPECT_EQ(manager.WriteReport(report, &sent), 0u);
    EXPECT_FALSE(sent);
}

TEST_F(McuManagerTest, ClassifiesDevicePaths) {
    // Most rows are near misses of one another. For 3b9e/0f15, mi_00 gives 3 but mi_01 gives 0;
    // for 3b9e/0001, col03 gives 2 but col02 gives 0. Product 0f3f still counts as common (6)
    // while 0f40 does not, and the common family matches with or without interface and collection
    // parts. Letter case makes no difference, and an empty path gives 0.
    const std::pair<const char*, int> cases[] = {
        {"\\\\?\\hid#vid_3b9e&pid_0f15&mi_00#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         3},
        {"\\\\?\\HID#VID_3B9E&PID_0F15&MI_00#7&1A2B&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}",
         3},
        {"\\\\?\\hid#vid_3b9e&pid_0f15&mi_01#7&1a2b&0&0000#{4d1e55b2}", 0},
        {"\\\\?\\hid#vid_3b9e&pid_0001&col03#x", 2},
        {"\\\\?\\hid#vid_3b9e&pid_0001&col02#x", 0},
        {"\\\\?\\hid#vid_10e0&pid_aa55&col01#x", 1},
        {"\\\\?\\hid#vid_10e0&pid_aa55&col02#x", 0},
        {"\\\\?\\hid#vid_3b9e&pid_0f2a&mi_00&col01#x", 6},
        {"\\\\?\\hid#vid_3b9e&pid_0f3f#x", 6},
        {"\\\\?\\hid#vid_3b9e&pid_0f40&mi_00&col02#x", 0},
        {"", 0},
    };
    // Classification needs only the text of the path: this manager is never started and no device
    // is plugged.
    McuManager manager;
    for (const auto& c : cases) EXPECT_EQ(manager.GetMcuTypeByPath(c.first), c.second) << c.first;
}

TEST_F(McuManagerTest, StartTwiceOpensOnce) {
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    DataLog data;  // outlives the manager's read thread
    McuManager manager;
    data.Attach(manager);
    ASSERT_TRUE(manager.Start());
    // Capturing begins after the first Start, so the lines below belong to the second call alone.
    // It logs its entry line, skips detection and leaves the open count at 2 instead of 4.
    LogCapture logs;
    EXPECT_TRUE(manager.Start());
    EXPECT_EQ(logs.Texts("McuManager::Start"), (std::vector<std::string>{"excute !"}));
    EXPECT_TRUE(logs.Texts("McuManager::OpenOneHalvoHidDev").empty());
    EXPECT_EQ(SimHid::OpenCount(path), 2u);
}

TEST_F(McuManagerTest, ReadThreadPassesAcceptedReportsOnly) {
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    DataLog data;  // outlives the manager's read thread
    McuManager manager;
    data.Attach(manager);
    ASSERT_TRUE(manager.Start());

    Report plain = mcutest::PlainReport(0x34, 0x11, "10.0.0.1");
    Report prefixed(64, 0);
    const std::uint8_t prefix[] = {0xFC, 0xA5, 0x05, 0x3B, 0x00};
    std::copy(prefix, prefix + 5, prefixed.begin());
    // Only 59 bytes of the plain report fit behind the 5-byte prefix (5 + 59 = 64), so its last
    // five bytes are cut off.
    std::copy(plain.begin(), plain.begin() + 59, prefixed.begin() + 5);
    Report wrongLead = plain;
    wrongLead[0] = 0xFA;
    Report shortRead(plain.begin(), plain.begin() + 63);
    // The two reports to be rejected go first. If either got through, it would take one of the
    // first two places in the log, or push a full-length report into the third, where only
    // zero-length calls are accepted.
    for (const Report& r : {wrongLead, shortRead, prefixed, plain})
        ASSERT_TRUE(SimHid::SendInputReport(path, r));
    ASSERT_TRUE(WaitFor([&] { return data.Calls().size() >= 2; }));
    // Stopping before the log is read lets the final zero-length call be checked too.
    manager.Stop();
    auto calls = data.Calls();
    ASSERT_GE(calls.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].length, 64);
        // The prefixed report must arrive with its prefix removed, so both calls begin with the
        // same 13 bytes. The comparison stops there because the tails may differ after the cut.
        EXPECT_EQ(Report(calls[i].bytes.begin(), calls[i].bytes.begin() + 13),
                  Report(plain.begin(), plain.begin() + 13));
    }
    // Nothing else but the final zero-length call of the stop.
    for (std::size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i].length, 0);
}

TEST_F(McuManagerTest, UnplugEndsTheReadThreadButStartStaysTrueUntilStop) {
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    LogCapture logs;
    DataLog data;  // outlives the manager's read thread
    McuManager manager;
    data.Attach(manager);
    ASSERT_TRUE(manager.Start());
    // Waits until the read is pending, so the unplug breaks a blocked read and not the start of
    // the loop.
    ASSERT_TRUE(WaitFor([&] { return SimHid::BlockedReads(path) == 1; }));
    ASSERT_TRUE(SimHid::Unplug(path, false));
    ASSERT_TRUE(
        logs.WaitForLine("McuManager::ReadMcuThreadRun", "ReadMcuThreadRun thread already exit"));
    EXPECT_EQ(
        logs.Texts("McuManager::ReadMcuThreadRun"),
        (std::vector<std::string>{" is running ... ", "ReadHalvoDev failed ! exit this thread !",
                                  "ReadMcuThreadRun thread already exit"}));
    // Read without waiting: the zero-length call has to be made before the thread logs its exit
    // line.
    auto calls = data.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, 0);
    EXPECT_EQ(calls[0].bytes, Report(64, 0));

    EXPECT_TRUE(manager.IsStarted());
    EXPECT_TRUE(manager.Start());  // lost, but still started
    EXPECT_EQ(manager.GetMcuType(), 3u);
    // Stop is needed before a replugged board can be used, because Start on a manager that still
    // counts as started returns true without opening anything.
    manager.Stop();
    EXPECT_FALSE(manager.IsStarted());

    // Plugged again, the manager starts afresh.
    Plug638(mcu);
    EXPECT_TRUE(manager.Start());
    EXPECT_EQ(manager.GetMcuType(), 3u);
}

TEST_F(McuManagerTest, StopReturnsWhileASilentMcuBlocksTheRead) {
    auto mcu = std::make_shared<SimMcu>();
    // A silent MCU sends no report that could complete the read, so Stop has to end the blocked
    // read itself.
    mcu->SetSilentAll(true);
    std::string path = Plug638(mcu);
    DataLog data;  // outlives the manager's read thread
    McuManager manager;
    data.Attach(manager);
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(WaitFor([&] { return SimHid::BlockedReads(path) == 1; }));
    ASSERT_TRUE(EndsInTime([&] { manager.Stop(); }));
    EXPECT_FALSE(manager.IsStarted());
    EXPECT_EQ(SimHid::OpenCount(path), 0u);
}

TEST_F(McuManagerTest, StopRacingTheReadLoopNeverHangs) {
    // A stop that lands between the loop's flag test and its ReadFile must still end it.
    auto mcu = std::make_shared<SimMcu>();
    std::string path = Plug638(mcu);
    DataLog data;  // outlives the manager's read thread
    McuManager manager;
    data.Attach(manager);
    // Unlike the test above, nothing waits for the read to block, so each Stop may land at a
    // different point of the thread's start. Twenty rounds give the race many chances, and reusing
    // one manager also shows that it can restart after every stop.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(manager.Start());
        ASSERT_TRUE(EndsInTime([&] { manager.Stop(); })) << "round " << i;
    }
}

TEST_F(McuManagerTest, StopOfANeverStartedManagerOnlyLogs) {
    LogCapture logs;
    McuManager manager;
    manager.Stop();
    EXPECT_FALSE(manager.IsStarted());
    EXPECT_EQ(manager.GetMcuType(), 0u);
    // Counts the lines of all functions, so the two getters called above must not log either. The
    // assertion also guards the indexing below.
    ASSERT_EQ(logs.Entries().size(), 1u);
    EXPECT_EQ(logs.Entries()[0].function, "McuManager::Stop");
    EXPECT_EQ(logs.Entries()[0].text, " excute !");
}

}  // namespace
