// The Linux HID seam over a sysfs fixture tree laid out as the kernel lays it out, with
// FIFOs standing in for /dev/hidrawN; and over the machine's real hidraw nodes when it
// has any.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hid_test_util.h"
#include "platform/linux/LinuxHid.h"

namespace fs = std::filesystem;
using namespace platform::hid;

namespace {

// Runs the Linux HID code against a temporary sysfs tree and checks that it behaves like its
// Windows counterpart: paths, error codes, cancelled reads and arrival events. SetUp writes the
// tree, makes FIFOs for the usable nodes and builds system_ over both; a test then opens a
// connection through Open and plays the device through DeviceEnd. A reading connection has to be
// open before the device's writing end. The last test leaves the fixture aside and uses the
// machine's own nodes through the Windows-style calls.
const std::string kClass = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// hidraw0: interface 0 of a two-interface USB device, two top-level collections.
const std::string kMcuCol01 = "\\\\?\\hid#vid_3b9e&pid_0f15&mi_00&col01#7&87311941&0&0000" + kClass;
const std::string kMcuCol02 = "\\\\?\\hid#vid_3b9e&pid_0f15&mi_00&col02#7&87311941&0&0001" + kClass;
// hidraw1: interface 1 of the same device, a keyboard without report IDs.
const std::string kKeyboard = "\\\\?\\hid#vid_3b9e&pid_0f15&mi_01#7&863117ae&0&0000" + kClass;

const std::vector<std::uint8_t> kTwoCollections = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0xFB, 0x75, 0x08,
    0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0,  // collection 1, report 0xFB
    0x06, 0x01, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0xFC, 0x95, 0x3F,
    0x09, 0x02, 0x81, 0x02, 0x09, 0x02, 0x91, 0x02, 0xC0,  // collection 2, report 0xFC
};
const std::vector<std::uint8_t> kKeyboardDescriptor = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
    0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0xC0,
};
const std::vector<std::uint8_t> kThreeCollections = {
    0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x22, 0xA1,
    0x02, 0xC0, 0xC0, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02,
    0xC0, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0xC0,
};

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void WriteText(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    WriteText(path, std::string(bytes.begin(), bytes.end()));
}

// A temporary sysfs tree with three hidraw nodes and a node that is no HID device.
class LinuxHidFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a literal.
        char pattern[] = "/tmp/qx-hid-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        const fs::path usb = root_ / "devices/pci0000:00/0000:00:14.0/usb1";
        // The count has a space in front and a newline behind, which the reader of this file has
        // to get past. With 2 interfaces the expected paths carry an mi_ part; with 1, below, they
        // do not.
        WriteText(usb / "1-2/bNumInterfaces", " 2\n");
        // Hexadecimal text: the listing test expects version 0x0210 from it.
        WriteText(usb / "1-2/bcdDevice", "0210\n");
        AddNode("hidraw0", usb / "1-2/1-2:1.0/0003:3B9E:0F15.0001",
                "DRIVER=hid-generic\nHID_ID=0003:00003B9E:00000F15\nHID_NAME=HALVO MCU\n"
                "HID_PHYS=usb-0000:00:14.0-2/input0\nHID_UNIQ=\n",
                kTwoCollections);
        AddNode("hidraw1", usb / "1-2/1-2:1.1/0003:3B9E:0F15.0002",
                "DRIVER=hid-generic\nHID_ID=0003:00003B9E:00000F15\n"
                "HID_PHYS=usb-0000:00:14.0-2/input1\n",
                kKeyboardDescriptor);
        // No HID_PHYS: the interface comes from the sysfs name, the location from the path.
        WriteText(usb / "1-3/bNumInterfaces", " 1\n");
        // This device gets no bcdDevice file, and its interfaces are expected to report version 0.
        AddNode("hidraw2", usb / "1-3/1-3:1.0/0003:10E0:AA55.0003",
                "DRIVER=hid-generic\nHID_ID=0003:000010E0:0000AA55\n", kThreeCollections);
        // The empty descriptor makes AddNode leave out report_descriptor, so this node must be
        // missing from the listings.
        AddNode("hidraw10", root_ / "devices/virtual/misc/odd/0000:0000:0000.0004",
                "DRIVER=unknown\n", {});
        fs::create_directories(root_ / "class/hidraw/not-a-node");
        fs::create_directories(root_ / "dev");
        for (const char* name : {"hidraw0", "hidraw1", "hidraw2"})
            ASSERT_EQ(mkfifo((root_ / "dev" / name).c_str(), 0600), 0);
        system_ = MakeLinuxHidSystem(root_.string(), (root_ / "dev").string());
    }

    // Device ends are closed first, then the tree goes. The error_code overload keeps a failed
    // removal from throwing out of TearDown.
    void TearDown() override {
        for (int fd : fds_) close(fd);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Builds the two views sysfs gives of a node: the real directory under the HID device, with a
    // device link back up, and a link to that directory under class/hidraw.
    void AddNode(const std::string& name, const fs::path& hidDir, const std::string& uevent,
                 const std::vector<std::uint8_t>& descriptor) {
        WriteText(hidDir / "uevent", uevent);
        if (!descriptor.empty()) WriteText(hidDir / "report_descriptor", descriptor);
        const fs::path nodeDir = hidDir / "hidraw" / name;
        WriteText(nodeDir / "dev", "243:0\n");
        // A relative link is resolved from the directory that holds it. From
        // 0003:3B9E:0F15.0001/hidraw/hidraw0, three steps up lead to the parent of the HID
        // directory, and the directory's own name leads back down into it.
        fs::create_directory_symlink("../../../" + hidDir.filename().string(), nodeDir / "device");
        fs::create_directories(root_ / "class/hidraw");
        fs::create_directory_symlink(fs::relative(nodeDir, root_ / "class/hidraw"),
                                     root_ / "class/hidraw" / name);
    }

    // The far end of a node's FIFO: the test plays the device.
    int DeviceEnd(const std::string& name, int flags) {
        // Without O_NONBLOCK the open would wait for the other end. With it, O_WRONLY fails with
        // ENXIO while nobody has the FIFO open for reading, so a test opens its reading connection
        // first.
        int fd = open((root_ / "dev" / name).c_str(), flags | O_NONBLOCK);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

    // Forgets the descriptor as well as closing it; otherwise TearDown would close the same number
    // again, which by then could belong to another file.
    void CloseDeviceEnd(int fd) {
        close(fd);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }

    std::shared_ptr<HidConnection> Open(const std::string& path, DWORD access) {
        DWORD error = 0;
        auto connection = system_->Open(path, access, &error);
        // EXPECT records the failure and carries on, so callers still have to test the pointer
        // they get.
        EXPECT_TRUE(connection) << "error " << error;
        return connection;
    }

    fs::path root_;
    std::unique_ptr<HidSystem> system_;
    std::vector<int> fds_;
};

struct Read {
    DWORD error = 0;
    std::size_t got = 0;
    std::uint8_t bytes[64] = {};
};

Read ReadOne(HidConnection& connection) {
    Read read;
    read.error = connection.ReadReport(read.bytes, sizeof read.bytes, &read.got);
    return read;
}

}  // namespace

TEST_F(LinuxHidFixture, ListsHidrawNodesAsWindowsPaths) {
    auto interfaces = system_->ListInterfaces();
    // hidraw0 gives 2, hidraw1 gives 1 and hidraw2 gives 3; hidraw10 and not-a-node give none.
    ASSERT_EQ(interfaces.size(), 6u);
    EXPECT_EQ(interfaces[0].path, kMcuCol01);
    EXPECT_EQ(interfaces[1].path, kMcuCol02);
    EXPECT_EQ(interfaces[2].path, kKeyboard);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(interfaces[i].vendorId, 0x3B9E);
        EXPECT_EQ(interfaces[i].productId, 0x0F15);
        EXPECT_EQ(interfaces[i].versionNumber, 0x0210);
    }
    // A single-interface device: no mi_, one path per collection.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Covers just the start of the path, up to the 7&, and leaves the rest of the instance
        // part open. i = 0 gives col01.
        const std::string head =
            "\\\\?\\hid#vid_10e0&pid_aa55&col0" + std::to_string(i + 1) + "#7&";
        EXPECT_EQ(interfaces[3 + i].path.compare(0, head.size(), head), 0)
            << interfaces[3 + i].path;
        EXPECT_EQ(interfaces[3 + i].vendorId, 0x10E0);
        EXPECT_EQ(interfaces[3 + i].versionNumber, 0);
    }
    // The path filters pick what they pick on Windows.
    auto matching = [&](const std::string& filter) {
        std::vector<std::string> paths;
        for (auto& i : interfaces)
            if (i.path.find(filter) != std::string::npos) paths.push_back(i.path);
        return paths;
    };
    EXPECT_EQ(matching("mi_00"), (std::vector<std::string>{kMcuCol01, kMcuCol02}));
    EXPECT_EQ(matching("mi_00&col02"), std::vector<std::string>{kMcuCol02});
    EXPECT_EQ(matching("col03"), std::vector<std::string>{interfaces[5].path});
    // Enumeration is stable: the same tree gives the same paths.
    auto again = system_->ListInterfaces();
    ASSERT_EQ(again.size(), interfaces.size());
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].path, interfaces[i].path);
}

TEST_F(LinuxHidFixture, OpenRefusesUnknownPathsAndMissingNodes) {
    DWORD error = 0;
    EXPECT_FALSE(
        system_->Open("\\\\?\\hid#vid_3b9e&pid_0f15&mi_05#x" + kClass, GENERIC_READ, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // The device node goes but the sysfs entry stays, so the path is still known and it is the
    // open of the node that fails.
    fs::remove(root_ / "dev/hidraw1");
    EXPECT_FALSE(system_->Open(kKeyboard, GENERIC_READ, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // A query-only open needs no device node, as on Windows.
    auto query = Open(kKeyboard, 0);
    ASSERT_TRUE(query);
    HidInterfaceInfo info;
    EXPECT_EQ(query->GetAttributes(&info), ERROR_SUCCESS);
    EXPECT_EQ(info.productId, 0x0F15);
    // Access 0 gives neither read nor write rights, so both calls are refused at once instead of
    // waiting for a report.
    EXPECT_EQ(ReadOne(*query).error, ERROR_ACCESS_DENIED);
    const std::uint8_t report[64] = {};
    EXPECT_EQ(query->WriteReport(report, 64), ERROR_ACCESS_DENIED);
}

TEST_F(LinuxHidFixture, ReportsPassThroughWithTheirReportId) {
    auto reader = Open(kMcuCol02, GENERIC_READ);
    ASSERT_TRUE(reader);
    int device = DeviceEnd("hidraw0", O_WRONLY);
    ASSERT_GE(device, 0);
    std::uint8_t report[64];
    // Bytes run from 0xA0 to 0xDF, all different and none zero, so a shifted, lost or padded byte
    // shows in the comparison.
    for (int i = 0; i < 64; ++i) report[i] = static_cast<std::uint8_t>(i + 0xA0);
    report[0] = 0xFC;
    ASSERT_EQ(write(device, report, 64), 64);
    Read read = ReadOne(*reader);
    ASSERT_EQ(read.error, ERROR_SUCCESS);
    ASSERT_EQ(read.got, 64u);
    EXPECT_TRUE(std::equal(report, report + 64, read.bytes));

    // Writes go out unchanged, report ID first.
    int deviceIn = DeviceEnd("hidraw2", O_RDONLY);
    ASSERT_GE(deviceIn, 0);
    // Index 3 is the first collection of hidraw2, after the two of hidraw0 and the one of hidraw1.
    // The read end was opened first because a write-only open of a FIFO needs a reader.
    auto writer = Open(system_->ListInterfaces()[3].path, GENERIC_WRITE);
    ASSERT_TRUE(writer);
    report[0] = 0xFB;
    EXPECT_EQ(writer->WriteReport(report, 64), ERROR_SUCCESS);
    // One byte larger than a report, so a writer that added a byte would make the read return 65.
    std::uint8_t received[65] = {};
    EXPECT_EQ(::read(deviceIn, received, sizeof received), 64);
    EXPECT_TRUE(std::equal(report, report + 64, received));
}

TEST_F(LinuxHidFixture, DeviceWithoutReportIdsGetsAZeroIdByteOnRead) {
    auto reader = Open(kKeyboard, GENERIC_READ);
    ASSERT_TRUE(reader);
    int device = DeviceEnd("hidraw1", O_WRONLY);
    ASSERT_GE(device, 0);
    const std::uint8_t keys[8] = {0x02, 0, 0x04, 0, 0, 0, 0, 0};
    ASSERT_EQ(write(device, keys, 8), 8);
    Read read = ReadOne(*reader);
    ASSERT_EQ(read.error, ERROR_SUCCESS);
    // One ID byte plus the 8 written, with the keys moved up by one.
    ASSERT_EQ(read.got, 9u);
    EXPECT_EQ(read.bytes[0], 0);
    EXPECT_TRUE(std::equal(keys, keys + 8, read.bytes + 1));
}

TEST_F(LinuxHidFixture, CancelCloseAndHangUpEndABlockedRead) {
    auto reader = Open(kMcuCol01, GENERIC_READ);
    ASSERT_TRUE(reader);
    int device = DeviceEnd("hidraw0", O_WRONLY);
    ASSERT_GE(device, 0);
    EXPECT_FALSE(reader->CancelReads()) << "no read in progress";

    // Starts a read on a second thread, calls end to interrupt it, and returns what the read gave.
    // reader is captured by reference, so the assignment further down makes later calls read from
    // another connection.
    auto blockedRead = [&](const std::function<void()>& end) {
        Read result;
        std::atomic<bool> done{false};
        std::thread thread([&] {
            result = ReadOne(*reader);
            done = true;
        });
        end();
        // A timeout is recorded without leaving the lambda: the thread has to be joined before it
        // goes out of scope, or the program terminates.
        EXPECT_TRUE(hidtest::WaitFor([&] { return done.load(); }));
        thread.join();
        return result;
    };
    // Cancel: repeated until a read is in progress, as a stopping reader's owner does.
    Read cancelled = blockedRead([&] { hidtest::WaitFor([&] { return reader->CancelReads(); }); });
    EXPECT_EQ(cancelled.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(cancelled.got, 0u);

    // The connection still reads after a cancel.
    const std::uint8_t report[64] = {0xFB, 0x34, 0x11};
    ASSERT_EQ(write(device, report, 64), 64);
    EXPECT_EQ(ReadOne(*reader).error, ERROR_SUCCESS);

    // The device going away (the far end hangs up) fails the read as an unplug does.
    Read gone = blockedRead([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CloseDeviceEnd(device);
    });
    EXPECT_EQ(gone.error, ERROR_DEVICE_NOT_CONNECTED);

    // Close ends a blocked read without closing the descriptor under it.
    auto other = Open(kKeyboard, GENERIC_READ);
    ASSERT_TRUE(other);
    // A FIFO with no writer reports end of file instead of blocking, so the device end has to be
    // held open for Close to have a waiting read to end.
    ASSERT_GE(DeviceEnd("hidraw1", O_WRONLY), 0);
    reader = other;
    Read closed = blockedRead([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        other->Close();
    });
    EXPECT_EQ(closed.error, ERROR_OPERATION_ABORTED);
    // Closing is lasting, unlike a cancel: later reads and writes fail with the same code.
    EXPECT_EQ(ReadOne(*other).error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(other->WriteReport(report, 64), ERROR_OPERATION_ABORTED);
}

TEST_F(LinuxHidFixture, EventTrackerTurnsUeventsIntoPathEvents) {
    auto nodes = EnumerateHidraw(root_.string(), (root_ / "dev").string());
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].name, "hidraw0");
    EXPECT_EQ(nodes[0].devNode, (root_ / "dev/hidraw0").string());

    HidrawEventTracker tracker;
    // Leaves out nodes[2], so that its add below counts as new.
    tracker.Prime({nodes[0], nodes[1]});
    EXPECT_TRUE(tracker.OnAdd(nodes[0]).empty()) << "already known";

    auto added = tracker.OnAdd(nodes[2]);
    ASSERT_EQ(added.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(added[i].arrival);
        EXPECT_EQ(added[i].path, nodes[2].paths[i]);
    }
    // A removed node's sysfs is gone: its paths come from what was remembered.
    auto removed = tracker.OnRemove("hidraw0");
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_FALSE(removed[0].arrival);
    EXPECT_EQ(removed[0].path, kMcuCol01);
    EXPECT_EQ(removed[1].path, kMcuCol02);
    // The first removal also forgot the node, so a repeat gives nothing, as does a name that was
    // never added.
    EXPECT_TRUE(tracker.OnRemove("hidraw0").empty());
    EXPECT_TRUE(tracker.OnRemove("hidraw7").empty());

    // A node that comes back under the same name with other paths.
    HidrawNode changed = nodes[1];
    changed.paths = {kMcuCol01};
    auto events = tracker.OnAdd(changed);
    // One removal for the remembered path, then one arrival for the new one, in that order.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].arrival);
    EXPECT_EQ(events[0].path, kKeyboard);
    EXPECT_TRUE(events[1].arrival);
    EXPECT_EQ(events[1].path, kMcuCol01);

    // The hidraw node's own syspath (as udev gives it) describes it too.
    auto described = DescribeHidraw((root_ / "class/hidraw/hidraw1").string(), "/dev");
    ASSERT_TRUE(described);
    EXPECT_EQ(described->paths, std::vector<std::string>{kKeyboard});
    // hidraw10 has no report descriptor, so there is nothing to describe.
    EXPECT_FALSE(DescribeHidraw((root_ / "class/hidraw/hidraw10").string(), "/dev"));
}

TEST(LinuxHidDevices, RealHidrawNodesOpenForQueryThroughSetupApi) {
    auto nodes = EnumerateHidraw();
    if (nodes.empty()) GTEST_SKIP() << "no hidraw device on this machine";
    // Choosing the real system is for the whole process; the other tests of this program
    // need the simulation. ctest runs each test in its own process.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1 ||
        !platform::UseSystem(platform::SystemKind::Linux))
        GTEST_SKIP() << "runs only on its own (as ctest runs it): it puts the process on the "
                        "real system";
    auto listed = hidtest::WalkPaths();
    for (const HidrawNode& node : nodes) {
        for (const std::string& path : node.paths) {
            SCOPED_TRACE(path);
            EXPECT_NE(std::find(listed.begin(), listed.end(), path), listed.end());
            HANDLE query = hidtest::Open(path, 0);
            ASSERT_NE(query, INVALID_HANDLE_VALUE);
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            EXPECT_TRUE(HidD_GetAttributes(query, &attributes));
            EXPECT_EQ(attributes.VendorID, node.description.id.vendorId);
            EXPECT_EQ(attributes.ProductID, node.description.id.productId);
            CloseHandle(query);
        }
    }
}
