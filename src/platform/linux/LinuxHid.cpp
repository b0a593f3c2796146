// hidraw discovery through sysfs and report I/O on /dev/hidrawN.
#include "platform/linux/LinuxHid.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/Mutex.h"
#include "platform/TextUtil.h"
#include "platform/win/Hid.h"

namespace platform {
namespace hid {
namespace {

// sysfs attribute files are small; the cap keeps an odd file from costing memory.
constexpr std::size_t kMaxAttributeSize = 64 * 1024;
// hidraw reports are at most HID_MAX_BUFFER_SIZE (4096) bytes.
constexpr std::size_t kMaxReportSize = 4096;

// Only a failed open gives nullopt. An empty file gives an empty string, and a read that fails
// midway gives whatever came before the failure.
std::optional<std::string> ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    char chunk[4096];
    while (in && content.size() < kMaxAttributeSize) {
        in.read(chunk, sizeof chunk);
        // The last, short read puts the stream in a failed state but gcount() still holds its
        // length, so the bytes are appended before the loop tests the stream again.
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (content.size() > kMaxAttributeSize) content.resize(kMaxAttributeSize);
    return content;
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". A trailing slash
// is not stripped ("/a/b/" gives "/a/b"), so callers pass realpath output, which has none.
std::string Dirname(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Trailing slashes are dropped first, so "/x/hidraw0/" still gives "hidraw0"; "/" alone gives an
// empty string.
std::string Basename(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
}

// A sysfs attribute's number (its line end trimmed); eight digits at most.
std::optional<long> ParseNumber(const std::string& text, int base) {
    const std::string trimmed = Trim(text);
    long long value = 0;
    // The length is checked after trimming, so a line end does not count towards the eight
    // characters.
    if (trimmed.size() > 8 || !ParseWholeNumber(trimmed, 0, LONG_MAX, value, base))
        return std::nullopt;
    return static_cast<long>(value);
}

// hidraw<N>: N, or -1 for other names.
long HidrawNumber(const std::string& name) {
    static const std::string kPrefix = "hidraw";
    // The bare word "hidraw" is refused along with foreign names, since it has no number to sort
    // by.
    if (name.compare(0, kPrefix.size(), kPrefix) != 0 || name.size() == kPrefix.size()) return -1;
    auto number = ParseNumber(name.substr(kPrefix.size()), 10);
    return number ? *number : -1;
}

// Turns the errno of a failed open into the Windows code callers expect. A busy node counts as
// access denied, and a missing node and a missing device look the same.
DWORD OpenErrorFor(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EBUSY:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return ERROR_FILE_NOT_FOUND;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Shared by ReadOne and WriteReport, so that an unplugged device gives ERROR_DEVICE_NOT_CONNECTED
// whichever of them notices it first.
bool DeviceGone(int error) {
    return error == ENODEV || error == EIO || error == EPIPE || error == ESHUTDOWN ||
           error == ENXIO;
}

// Needs a non-blocking eventfd: the first read takes the whole counter and resets it, however many
// wakes it holds, and the next one fails with EAGAIN and ends the loop. A blocking descriptor
// would hang here.
void Drain(int eventFd) {
    std::uint64_t value;
    while (read(eventFd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    }
}

// An interface opened on /dev/hidrawN; a query-only open has no descriptor at all, so it
// works for interfaces this process may not read (keyboards, mice).
class LinuxConnection : public HidConnection {
public:
    // Takes ownership of both descriptors. A query-only connection passes -1 for each.
    LinuxConnection(HidInterfaceInfo info, int fd, int wakeFd, bool usesReportIds)
        : info_(std::move(info)), fd_(fd), wakeFd_(wakeFd), usesReportIds_(usesReportIds) {}

    ~LinuxConnection() override {
        if (fd_ >= 0) close(fd_);
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    DWORD GetAttributes(HidInterfaceInfo* info) const override {
        *info = info_;
        return ERROR_SUCCESS;
    }

    DWORD ReadReport(std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
        *got = 0;
        if (fd_ < 0) return ERROR_ACCESS_DENIED;
        // Taken before this read is counted as pending. A CancelReads that sees the count then
        // raises the generation after this snapshot, so the loop notices it; in the reverse order
        // a cancel could report success and still be missed.
        const unsigned generation = cancelGeneration_.load();
        PendingRead pending(pendingReads_);
        // One reader in poll at a time, so draining the wake descriptor never eats a wake
        // meant for another reader; a cancel still reaches readers waiting here.
        QX::MutexLock lock(readMutex_);
        // Removes wakes left from earlier cancels. No live cancel is lost, because CancelReads and
        // Close change their state before they signal, and the loop tests that state right after
        // this drain.
        Drain(wakeFd_);
        for (;;) {
            if (closed_.load() || generation != cancelGeneration_.load())
                return ERROR_OPERATION_ABORTED;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return ERROR_GEN_FAILURE;
            }
            // Tested before the report, so a cancel wins when both are ready; the report stays
            // queued for the next read.
            if (fds[1].revents & POLLIN) {
                Drain(wakeFd_);
                continue;
            }
            // Tested before the error bits, so data still waiting at a hang-up is delivered before
            // the disconnect is reported.
            if (fds[0].revents & POLLIN) {
                DWORD result = ReadOne(buffer, size, got);
                if (result == ERROR_IO_PENDING) continue;  // spurious wake-up
                return result;
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return ERROR_DEVICE_NOT_CONNECTED;
        }
    }

    // Does not take readMutex_, so a write can go out while a reader sits in poll. Close is tested
    // only on entry and does not interrupt a write already under way.
    DWORD WriteReport(const std::uint8_t* report, std::size_t size) override {
        if (closed_.load()) return ERROR_OPERATION_ABORTED;
        if (fd_ < 0) return ERROR_ACCESS_DENIED;
        // Byte 0 is the report ID for hidraw as for Windows (0 for a device without IDs,
        // which hidraw strips), so the report goes out unchanged.
        for (;;) {
            ssize_t n = write(fd_, report, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return DeviceGone(errno) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
            // A report is one unit, so a short write is a failure; sending the rest would make it
            // a separate report.
            return static_cast<std::size_t>(n) == size ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
        }
    }

    // With no read pending this returns false and leaves the generation alone, so a later read is
    // not cancelled by it. Otherwise it ends the reads that took their snapshot earlier, including
    // those still waiting for readMutex_.
    bool CancelReads() override {
        if (pendingReads_.load() == 0) return false;
        // Must come before Wake: a reader woken first could drain the signal, see the old
        // generation and go back to poll for good.
        ++cancelGeneration_;
        Wake();
        return true;
    }

    // Final, since closed_ is never reset. The descriptors stay open until the destructor, so
    // their numbers cannot be reused by another open while a reader still polls them.
    void Close() override {
        closed_.store(true);
        Wake();
    }

private:
    // Counts a read for as long as it is in scope, so each return path of ReadReport lowers the
    // count again.
    struct PendingRead {
        explicit PendingRead(std::atomic<int>& count) : count(count) { ++count; }
        ~PendingRead() { --count; }
        std::atomic<int>& count;
    };

    void Wake() {
        if (wakeFd_ < 0) return;
        const std::uint64_t one = 1;
        ssize_t ignored = write(wakeFd_, &one, sizeof one);
        (void)ignored;  // a full counter is still a pending wake
    }

    // One report from the descriptor; ERROR_IO_PENDING when nothing was there after all.
    DWORD ReadOne(std::uint8_t* buffer, std::size_t size, std::size_t* got) {
        std::uint8_t report[kMaxReportSize];
        // Read into a full-size local buffer, since the data may have to move up one byte for the
        // report ID and the caller's buffer may be shorter than the report.
        ssize_t n = read(fd_, report, sizeof report);
        if (n < 0) {
            // Possible because descriptors opened for reading stay non-blocking. The code is
            // internal: ReadReport polls again and does not pass it on.
            if (errno == EAGAIN || errno == EINTR) return ERROR_IO_PENDING;
            return DeviceGone(errno) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
        }
        if (n == 0) return ERROR_DEVICE_NOT_CONNECTED;  // end of file: the node is gone
        std::size_t length = static_cast<std::size_t>(n);
        std::size_t offset = 0;
        if (!usesReportIds_) {
            // Windows puts report ID 0 in front of the data of a device without IDs.
            buffer[0] = 0;
            offset = 1;
        }
        // Without report IDs, an 8-byte report and a 9-byte buffer give offset 1, 8 bytes copied
        // and *got 9. With an 8-byte buffer only 7 are copied; the tail is dropped and the read
        // still succeeds.
        const std::size_t copied = std::min(length, size - offset);
        std::copy(report, report + copied, buffer + offset);
        *got = copied + offset;
        return ERROR_SUCCESS;
    }

    const HidInterfaceInfo info_;
    const int fd_;      // -1 for a query-only open; closed with the connection
    const int wakeFd_;  // eventfd signalled by CancelReads and Close
    const bool usesReportIds_;
    QX::Mutex readMutex_;  // held by the one reader inside poll
    // Compared only for equality, so wrapping round does not matter.
    std::atomic<unsigned> cancelGeneration_{0};
    std::atomic<int> pendingReads_{0};
    std::atomic<bool> closed_{false};
};

// Holds no device list: both ListInterfaces and Open scan sysfs again, so they follow plugging and
// unplugging without any notification.
class LinuxHidSystem : public HidSystem {
public:
    LinuxHidSystem(std::string sysfsRoot, std::string devDir)
        : sysfsRoot_(std::move(sysfsRoot)), devDir_(std::move(devDir)) {}

    std::vector<HidInterfaceInfo> ListInterfaces() override {
        std::vector<HidInterfaceInfo> result;
        for (const HidrawNode& node : EnumerateHidraw(sysfsRoot_, devDir_))
            for (const std::string& path : node.paths) result.push_back(InfoFor(node, path));
        return result;
    }

    // The path must match a listed one exactly, including case. *error is written only on failure
    // and keeps its old value on success.
    std::shared_ptr<HidConnection> Open(const std::string& path, DWORD access,
                                        DWORD* error) override {
        for (const HidrawNode& node : EnumerateHidraw(sysfsRoot_, devDir_)) {
            if (std::find(node.paths.begin(), node.paths.end(), path) == node.paths.end()) continue;
            if (access == 0)
                return std::make_shared<LinuxConnection>(InfoFor(node, path), -1, -1,
                                                         node.usesReportIds);
            return OpenNode(node, path, access, error);
        }
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }

private:
    static HidInterfaceInfo InfoFor(const HidrawNode& node, const std::string& path) {
        HidInterfaceInfo info;
        info.path = path;
        info.vendorId = node.description.id.vendorId;
        info.productId = node.description.id.productId;
        info.versionNumber = node.versionNumber;
        return info;
    }

    static std::shared_ptr<HidConnection> OpenNode(const HidrawNode& node, const std::string& path,
                                                   DWORD access, DWORD* error) {
        const bool reads = (access & GENERIC_READ) != 0;
        const bool writes = (access & GENERIC_WRITE) != 0;
        // Non-blocking open: reads go through poll anyway, and an open never hangs.
        int flags = (reads && writes) ? O_RDWR : reads ? O_RDONLY : O_WRONLY;
        // Opens the device node, not the Windows-form path, which exists only as a name. O_CLOEXEC
        // keeps the descriptor out of programs this process starts.
        int fd = open(node.devNode.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = OpenErrorFor(errno);
            return nullptr;
        }
        // Only a write-only descriptor goes back to blocking. One that also reads must stay
        // non-blocking, or ReadOne could hang after a spurious wake-up, out of reach of
        // CancelReads.
        if (!reads) {
            // Writes wait for the device as WriteFile does.
            int current = fcntl(fd, F_GETFL);
            if (current >= 0) fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
        }
        int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            // No connection owns the descriptor yet, so it has to be closed by hand.
            close(fd);
            *error = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        return std::make_shared<LinuxConnection>(InfoFor(node, path), fd, wakeFd,
                                                 node.usesReportIds);
    }

    const std::string sysfsRoot_;
    const std::string devDir_;
};

}  // namespace

// The device link, a readable uevent file and a valid HID_ID are required; everything after them
// is optional and falls back to a default. A node unplugged before these are read therefore gives
// nullopt.
std::optional<HidrawNode> DescribeHidraw(const std::string& classEntryDir,
                                         const std::string& devDir) {
    // The link is resolved first because the parents are found by cutting the path: those of the
    // unresolved path would be class directories, not the USB interface and device.
    auto hidDir = RealPath(classEntryDir + "/device");
    if (!hidDir) return std::nullopt;
    auto ueventText = ReadSmallFile(*hidDir + "/uevent");
    if (!ueventText) return std::nullopt;
    const auto uevent = ParseUevent(*ueventText);
    auto idText = uevent.find("HID_ID");
    if (idText == uevent.end()) return std::nullopt;
    auto id = ParseHidId(idText->second);
    if (!id) return std::nullopt;

    HidrawNode node;
    node.name = Basename(classEntryDir);
    node.devNode = devDir + "/" + node.name;
    node.description.id = *id;
    auto phys = uevent.find("HID_PHYS");
    if (phys != uevent.end()) node.description.physicalLocation = phys->second;

    // The HID device sits below its USB interface ("1-2:1.0"), which sits below the USB
    // device that knows its interface count and release number.
    const std::string interfaceDir = Dirname(*hidDir);
    const std::string usbDeviceDir = Dirname(interfaceDir);
    // Runs while physicalLocation is still empty for a device without HID_PHYS, so the sysfs path
    // put there further down is not parsed for an interface number.
    node.description.interfaceNumber = ParseInterfaceNumber(node.description.physicalLocation);
    if (!node.description.interfaceNumber)
        node.description.interfaceNumber = ParseInterfaceFromSysfsName(Basename(interfaceDir));
    // Other buses have no USB device directory above them, so they keep the defaults, such as
    // version 0.
    if (id->bus == 0x0003) {
        if (auto count = ReadSmallFile(usbDeviceDir + "/bNumInterfaces"))
            if (auto value = ParseNumber(*count, 10)) node.description.interfaceCount = int(*value);
        // The text is hexadecimal without a prefix: "0111" becomes 0x0111, which is 273, not 111.
        if (auto version = ReadSmallFile(usbDeviceDir + "/bcdDevice"))
            if (auto value = ParseNumber(*version, 16))
                node.versionNumber = static_cast<std::uint16_t>(*value & 0xFFFF);
    }
    if (node.description.physicalLocation.empty()) node.description.physicalLocation = *hidDir;

    // Without a readable descriptor: one collection, reports taken as they come.
    node.usesReportIds = true;
    if (auto descriptor = ReadSmallFile(*hidDir + "/report_descriptor")) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(descriptor->data());
        ReportDescriptorInfo info = ParseReportDescriptor(bytes, descriptor->size());
        node.usesReportIds = info.usesReportIds;
        // At least one, so a descriptor in which no collection is found is treated like a missing
        // one.
        node.description.topLevelCollections = std::max<std::size_t>(1, info.collections.size());
    }
    // Comes last because the paths are built from the description, which must be complete by now.
    node.paths = MakeDevicePaths(node.description);
    return node;
}

// A missing class directory gives an empty list, not an error, and a node that DescribeHidraw
// cannot describe is left out.
std::vector<HidrawNode> EnumerateHidraw(const std::string& sysfsRoot, const std::string& devDir) {
    const std::string classDir = sysfsRoot + "/class/hidraw";
    std::vector<std::pair<long, std::string>> names;
    if (DIR* dir = opendir(classDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            long number = HidrawNumber(entry->d_name);
            if (number >= 0) names.emplace_back(number, entry->d_name);
        }
        closedir(dir);
    }
    // Sorts on the number first, so hidraw2 comes before hidraw10; sorting by name would reverse
    // them.
    std::sort(names.begin(), names.end());
    std::vector<HidrawNode> nodes;
    for (const auto& name : names)
        if (auto node = DescribeHidraw(classDir + "/" + name.second, devDir))
            nodes.push_back(std::move(*node));
    return nodes;
}

std::unique_ptr<HidSystem> MakeLinuxHidSystem(const std::string& sysfsRoot,
                                              const std::string& devDir) {
    return std::make_unique<LinuxHidSystem>(sysfsRoot, devDir);
}

HidSystem& LinuxHidSystemInstance() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static HidSystem* system = new LinuxHidSystem("/sys", "/dev");
    return *system;
}

// Replaces whatever was remembered before, so nodes absent from the list are forgotten without
// removal events.
void HidrawEventTracker::Prime(const std::vector<HidrawNode>& nodes) {
    pathsByNode_.clear();
    for (const HidrawNode& node : nodes) pathsByNode_[node.name] = node.paths;
}

// With A and B known and B and C on the node now, this gives a removal of A, then an arrival of C.
// Repeating the same add gives nothing.
std::vector<HidrawEventTracker::Event> HidrawEventTracker::OnAdd(const HidrawNode& node) {
    std::vector<Event> events;
    // Creates an empty entry for a node not seen before, which makes all its paths arrivals.
    std::vector<std::string>& known = pathsByNode_[node.name];
    for (const std::string& path : known)
        if (std::find(node.paths.begin(), node.paths.end(), path) == node.paths.end())
            events.push_back({false, path});
    for (const std::string& path : node.paths)
        if (std::find(known.begin(), known.end(), path) == known.end())
            events.push_back({true, path});
    // Updated only after both loops, which compare against the old list; the reference writes
    // straight into the map.
    known = node.paths;
    return events;
}

// An unknown node gives no events, so a second remove for the same node is silent.
std::vector<HidrawEventTracker::Event> HidrawEventTracker::OnRemove(const std::string& nodeName) {
    std::vector<Event> events;
    auto it = pathsByNode_.find(nodeName);
    if (it == pathsByNode_.end()) return events;
    for (const std::string& path : it->second) events.push_back({false, path});
    pathsByNode_.erase(it);
    return events;
}

}  // namespace hid
}  // namespace platform
