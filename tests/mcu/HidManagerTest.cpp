// HID device access on the simulated HID system: the path filter, the id texts, open
// failures that do not end the search, reads, writes and their framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "McuTestUtil.h"
#include "mcu/HidManager.h"
#include "platform/linux/HidParse.h"

namespace {

using mcutest::LogCapture;
using mcutest::Report;
using mcutest::SimHid;
using platform::sim::SimHidFaults;
using platform::sim::SimHidInterface;

// Plugs simulated interfaces, runs HidManager::FindExsitHalvoDev over them and compares the
// outcome with what the simulator and the log recorded. Interfaces and their faults are set up
// before the search, and reads and writes come after a search that returned 1. Open counts show
// which paths still hold handles, while the captured log shows which paths were attempted and in
// what order. Tests that need an exact path build it with PathWith and plug it with PlugPath; the
// others use the paths that SimHid::PlugComposite returns.
class HidManagerTest : public mcutest::SimTest {
protected:
    // `middle` holds the ids and interface marks that the manager's filter is matched against;
    // `instance` keeps paths distinct when several devices share the same ids.
    static std::string PathWith(const std::string& middle, const std::string& instance) {
        return "\\\\?\\hid#" + middle + "#7&" + instance +
               "&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    }
    // The ids inside `path` are plain text and are not compared with `vid` and `pid` here, so the
    // caller has to keep the two in step.
    static bool PlugPath(const std::string& path, std::uint16_t vid, std::uint16_t pid) {
        SimHidInterface i;
        i.path = path;
        i.vendorId = vid;
        i.productId = pid;
        return SimHid::Plug(i, false);
    }
};

// The product id comes first and the vendor id second, the reverse of the SimHid::PlugComposite
// and PlugPath arguments. Swapping them would make the searches below find nothing.
const HidIdPair k638[] = {{0x0F15, 0x3B9E}};

TEST_F(HidManagerTest, FilterMi00OpensOnlyInterfaceZero) {
    // Interface 1 first in the list, so a filter that let it through would open it.
    auto paths =
        SimHid::PlugComposite(0x3B9E, 0x0F15, "1a2b3c4d", {{1, 0, nullptr}, {0, 0, nullptr}});
    ASSERT_EQ(paths.size(), 2u);
    ASSERT_NE(paths[0].find("mi_01"), std::string::npos);
    LogCapture logs;
    HidManager manager(k638, 1, "mi_00");
    EXPECT_EQ(manager.FindExsitHalvoDev(), 1u);
    EXPECT_EQ(SimHid::OpenCount(paths[0]), 0u);
    // The count is taken after the search, so it also shows that no further handle stays open on
    // the chosen path.
    EXPECT_EQ(SimHid::OpenCount(paths[1]), 2u);  // the read and the write handle
    EXPECT_EQ(logs.Texts("HidDevice::Init"), (std::vector<std::string>{paths[1]}));
    EXPECT_EQ(logs.Texts("HidManager::FindExsitHalvoDev"),
              (std::vector<std::string>{"excute !",
                                        "init one halvo hiddev success ! vid:3b9e , pid:f15"}));
}

// The ids match the pair, so the upper-case MI_00 in the path is the only reason for the search to
// fail. A failed search must leave the id text empty and the device closed.
TEST_F(HidManagerTest, FilterIsCaseSensitive) {
    ASSERT_TRUE(PlugPath(PathWith("VID_3B9E&PID_0F15&MI_00", "11111111"), 0x3B9E, 0x0F15));
    HidManager manager(k638, 1, "mi_00");
    EXPECT_EQ(manager.FindExsitHalvoDev(), 0u);
    EXPECT_TRUE(manager.vidText.empty());
    EXPECT_FALSE(manager.device.IsOpen());
}

// Only leading zeros go: 0x0F15 becomes "f15", while 0x10E0 keeps its last digit as "10e0". Both
// devices are present during both searches, and filter and ids together pick the right one.
TEST_F(HidManagerTest, IdTextsHaveNoLeadingZeros) {
    ASSERT_TRUE(PlugPath(PathWith("vid_10e0&pid_aa55&col01", "22222222"), 0x10E0, 0xAA55));
    ASSERT_TRUE(PlugPath(PathWith("vid_3b9e&pid_0f15&mi_00", "33333333"), 0x3B9E, 0x0F15));
    const HidIdPair k309[] = {{0xAA55, 0x10E0}};
    HidManager a(k309, 1, "col01");
    ASSERT_EQ(a.FindExsitHalvoDev(), 1u);
    EXPECT_EQ(a.vidText, "10e0");
    EXPECT_EQ(a.pidText, "aa55");
    HidManager b(k638, 1, "mi_00");
    ASSERT_EQ(b.FindExsitHalvoDev(), 1u);
    EXPECT_EQ(b.vidText, "3b9e");
    EXPECT_EQ(b.pidText, "f15");
}

// The plugged product 0x0F21 is the second of three pairs, so the result "f21" shows that a
// mismatch on the first pair moves the search on.
TEST_F(HidManagerTest, PairsAreTriedInOrderAndIdsMustMatch) {
    // Right filter, wrong product: skipped silently; the second pair matches.
    ASSERT_TRUE(PlugPath(PathWith("vid_3b9e&pid_0f21&mi_00&col02", "44444444"), 0x3B9E, 0x0F21));
    const HidIdPair pairs[] = {{0x0F20, 0x3B9E}, {0x0F21, 0x3B9E}, {0x0F22, 0x3B9E}};
    HidManager manager(pairs, 3, "mi_00&col02");
    EXPECT_EQ(manager.FindExsitHalvoDev(), 1u);
    EXPECT_EQ(manager.pidText, "f21");
}

// Five interfaces share ids and filter text, and each of the first four fails at a different step.
// The search has to pass over all four and settle on the fifth.
TEST_F(HidManagerTest, FailedOpensDoNotEndTheSearch) {
    const std::string noRead = PathWith("vid_3b9e&pid_0f15&mi_00", "aaaaaaa1");
    const std::string noWrite = PathWith("vid_3b9e&pid_0f15&mi_00", "aaaaaaa2");
    const std::string noQuery = PathWith("vid_3b9e&pid_0f15&mi_00", "aaaaaaa3");
    const std::string noAttributes = PathWith("vid_3b9e&pid_0f15&mi_00", "aaaaaaa4");
    const std::string good = PathWith("vid_3b9e&pid_0f15&mi_00", "aaaaaaa5");
    for (const auto& p : {noRead, noWrite, noQuery, noAttributes, good})
        ASSERT_TRUE(PlugPath(p, 0x3B9E, 0x0F15));
    SimHidFaults f;
    f.failOpenRead = true;
    ASSERT_TRUE(SimHid::SetFaults(noRead, f));
    // The fault set is reset before each new flag, so every path carries exactly one fault and its
    // failure can be tied to one step.
    f = SimHidFaults();
    f.failOpenWrite = true;
    ASSERT_TRUE(SimHid::SetFaults(noWrite, f));
    f = SimHidFaults();
    f.failOpenQuery = true;
    ASSERT_TRUE(SimHid::SetFaults(noQuery, f));
    f = SimHidFaults();
    f.failAttributes = true;
    ASSERT_TRUE(SimHid::SetFaults(noAttributes, f));

    LogCapture logs;
    HidManager manager(k638, 1, "mi_00");
    ASSERT_EQ(manager.FindExsitHalvoDev(), 1u);
    EXPECT_EQ(SimHid::OpenCount(good), 2u);
    for (const auto& p : {noRead, noWrite, noQuery, noAttributes})
        EXPECT_EQ(SimHid::OpenCount(p), 0u) << p;  // nothing left open on the skipped ones
    // The query and attribute failures leave no line here, which shows that those steps come
    // before HidDevice::Init. The two paths that do reach Init each log the path and then the
    // handle that failed.
    EXPECT_EQ(logs.Texts("HidDevice::Init"),
              (std::vector<std::string>{noRead, "m_readHandle invalied, lastError: 5", noWrite,
                                        "m_writeHandle invalied, lastError: 5", good}));
}

TEST_F(HidManagerTest, NoDeviceTriesEveryPair) {
    LogCapture logs;
    const HidIdPair pairs[] = {{1, 2}, {3, 4}, {5, 6}};
    HidManager manager(pairs, 3, "mi_00");
    EXPECT_EQ(manager.FindExsitHalvoDev(), 0u);
    EXPECT_EQ(manager.foundCount, 0u);
    // Three pairs still give one entry, so the start message belongs to the call and not to each
    // pair, and a pair without a match logs nothing.
    EXPECT_EQ(logs.Entries().size(), 1u);  // only "excute !"
}

// The same report is written through both interfaces and must arrive in two different layouts,
// each 64 bytes long.
TEST_F(HidManagerTest, WritesAreFramedForTheirInterface) {
    auto mi00 = SimHid::PlugComposite(0x3B9E, 0x0F15, "55555555", {{0, 0, nullptr}});
    auto col01 = SimHid::PlugComposite(0x10E0, 0xAA55, "66666666", {{-1, 1, nullptr}});
    ASSERT_EQ(mi00.size(), 1u);
    ASSERT_EQ(col01.size(), 1u);
    const HidIdPair k309[] = {{0xAA55, 0x10E0}};
    HidManager prefixed(k638, 1, "mi_00");
    HidManager plain(k309, 1, "col01");
    ASSERT_EQ(prefixed.FindExsitHalvoDev(), 1u);
    ASSERT_EQ(plain.FindExsitHalvoDev(), 1u);

    // Each write gets its own array, so the second result cannot depend on anything the first call
    // did to its buffer.
    std::uint8_t r1[64] = {0, 0x34, 0x0C};
    std::uint8_t r2[64] = {0, 0x34, 0x0C};
    EXPECT_EQ(prefixed.Write(r1), 64u);
    EXPECT_EQ(plain.Write(r2), 64u);

    Report expectPrefixed(64, 0);
    // Five bytes go in front, so the report's byte 0 lands at index 5, where it reads 0xFB, and
    // 0x34 moves from index 1 to index 6.
    const std::uint8_t head[] = {0xFC, 0xA5, 0x05, 0x3B, 0x00, 0xFB, 0x34, 0x0C};
    std::copy(head, head + 8, expectPrefixed.begin());
    Report expectPlain(64, 0);
    // Nothing is shifted here: 0x34 stays at index 1, and only the first and last bytes differ
    // from the report passed in.
    expectPlain[0] = 0xFB;
    expectPlain[1] = 0x34;
    expectPlain[2] = 0x0C;
    expectPlain[63] = 0x3B;
    EXPECT_EQ(SimHid::WrittenReports(mi00[0]), (std::vector<Report>{expectPrefixed}));
    EXPECT_EQ(SimHid::WrittenReports(col01[0]), (std::vector<Report>{expectPlain}));
}

TEST_F(HidManagerTest, ReadAndWriteFailuresReturnZeroAndLog) {
    auto paths = SimHid::PlugComposite(0x3B9E, 0x0F15, "77777777", {{0, 0, nullptr}});
    HidManager manager(k638, 1, "mi_00");
    ASSERT_EQ(manager.FindExsitHalvoDev(), 1u);

    // A good read comes first, so the zero returned further down is known to come from the
    // unplugging and not from a device that never worked.
    Report input(64, 0);
    input[0] = 0xFB;
    input[1] = 0x34;
    ASSERT_TRUE(SimHid::SendInputReport(paths[0], input));
    std::uint8_t buffer[64] = {};
    EXPECT_EQ(manager.device.Read(buffer), 64u);
    EXPECT_EQ(Report(buffer, buffer + 64), input);

    LogCapture logs;
    SimHidFaults f;
    f.failWrites = true;
    // The fault is set on a device that is already open, so it must take effect on the existing
    // write handle.
    ASSERT_TRUE(SimHid::SetFaults(paths[0], f));
    std::uint8_t r[64] = {};
    EXPECT_EQ(manager.Write(r), 0u);
    EXPECT_EQ(logs.Texts("HidDevice::Write"),
              (std::vector<std::string>{"WriteFile Failed.ErrorCode:31"}));

    ASSERT_TRUE(SimHid::Unplug(paths[0], false));
    EXPECT_EQ(manager.device.Read(buffer), 0u);
    EXPECT_EQ(logs.Texts("HidDevice::Read"),
              (std::vector<std::string>{"ReadFile Failed.ErrorCode:1167"}));
}

TEST_F(HidManagerTest, DestroyingTheManagerClosesItsDevice) {
    auto paths = SimHid::PlugComposite(0x3B9E, 0x0F15, "88888888", {{0, 0, nullptr}});
    {
        // The inner scope ends the manager's life before the last check; the count has to fall
        // from 2 to 0 without an explicit close.
        HidManager manager(k638, 1, "mi_00");
        ASSERT_EQ(manager.FindExsitHalvoDev(), 1u);
        EXPECT_EQ(SimHid::OpenCount(paths[0]), 2u);
    }
    EXPECT_EQ(SimHid::OpenCount(paths[0]), 0u);
}

}  // namespace
