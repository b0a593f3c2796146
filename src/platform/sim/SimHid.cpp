/*
 * Simulates HID devices in memory: a process-wide world owns the plugged devices, and each open
 * handle is a connection with an input queue of its own. A write is recorded under the world lock
 * and then passed, with the lock released, to the device's responder, which can answer through the
 * device's sink. The sink delivers a report at once or hands it to a scheduler thread that waits
 * for its due time; both ways end in the queues of the reading handles, where a blocked read
 * wakes. Connections, sinks and delayed reports refer to their device weakly, so none of them
 * keeps an unplugged device alive.
 */
#include "platform/sim/SimHid.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/DeviceNotify.h"
#include "platform/LogRoute.h"
#include "platform/Mutex.h"
#include "platform/ThreadLaunch.h"
#include "platform/core/CoreClock.h"
#include "platform/linux/HidParse.h"
#include "platform/win/Hid.h"

namespace platform {
namespace sim {
namespace {

class SimConnection;
struct Device;

// Sends input reports from one plugged device; outlives OnWrite, never the device's plug.
class DeviceSink : public ReportSink {
public:
    // The device owns its sink, so a shared pointer back to it would form a cycle and neither
    // would be freed.
    explicit DeviceSink(std::weak_ptr<Device> device) : device_(std::move(device)) {}
    void Send(const Report& report, std::chrono::milliseconds delay) override;

private:
    std::weak_ptr<Device> device_;
};

struct Device {
    SimHidInterface interface;
    SimHidFaults faults;
    bool plugged = true;
    std::vector<std::weak_ptr<SimConnection>> connections;
    std::shared_ptr<DeviceSink> sink;
};

// The simulated world. Lock order: World::mutex, then a connection's mutex; the
// scheduler's mutex is never held while either is taken.
struct World {
    QX::Mutex mutex;
    std::vector<std::shared_ptr<Device>> devices QX_GUARDED_BY(mutex);  // in plug order
    // Keyed by path and kept outside the device, so the record can still be read after an unplug.
    // Plugging the same path again empties it.
    std::map<std::string, std::vector<Report>> written QX_GUARDED_BY(mutex);
    std::size_t writtenLimit QX_GUARDED_BY(mutex) = SimHid::kWrittenRecordLimit;
};

World& TheWorld() {
    // Never destroyed: delayed reports and late handles may reach it during exit.
    static World* world = new World;
    return *world;
}

// The result keeps the device alive, but its fields may still be used only while the world lock is
// held.
std::shared_ptr<Device> FindLocked(World& world, const std::string& path) QX_REQUIRES(world.mutex) {
    for (auto& device : world.devices)
        if (device->interface.path == path) return device;
    return nullptr;
}

hid::HidInterfaceInfo InfoOf(const SimHidInterface& interface) {
    hid::HidInterfaceInfo info;
    info.path = interface.path;
    info.vendorId = interface.vendorId;
    info.productId = interface.productId;
    info.versionNumber = interface.versionNumber;
    return info;
}

// One open handle. Its own mutex guards the queue and the flags, so a read can block without
// holding up the world. closed_ and gone_ are never set back; readFault_ can be.
class SimConnection : public hid::HidConnection {
public:
    SimConnection(std::shared_ptr<Device> device, DWORD access)
        : device_(device), access_(access), path_(device->interface.path) {}

    DWORD GetAttributes(hid::HidInterfaceInfo* info) const override {
        World& world = TheWorld();
        QX::MutexLock lock(world.mutex);
        auto device = device_.lock();
        if (!device || !device->plugged) return ERROR_DEVICE_NOT_CONNECTED;
        if (device->faults.failAttributes) return ERROR_GEN_FAILURE;
        *info = InfoOf(device->interface);
        return ERROR_SUCCESS;
    }

    DWORD ReadReport(std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
        *got = 0;
        QX::MutexLock lock(mutex_);
        if (closed_) return ERROR_OPERATION_ABORTED;
        // Tells later cancels from earlier ones: a read that starts at generation 3 ends when
        // CancelReads makes it 4, while a read started after that waits on 4.
        const unsigned generation = cancelGeneration_;
        ++pendingReads_;
        lock.Wait(cv_, [&]() QX_REQUIRES(mutex_) {
            return closed_ || gone_ || readFault_ || generation != cancelGeneration_ ||
                   !queue_.empty();
        });
        --pendingReads_;
        // Once the wait ends, a lost device or a fault comes before a close or cancel, and all of
        // these come before a queued report. A cancelled read therefore leaves the report for the
        // next one, and past these two checks the queue cannot be empty.
        if (gone_ || readFault_) return ERROR_DEVICE_NOT_CONNECTED;
        if (closed_ || generation != cancelGeneration_) return ERROR_OPERATION_ABORTED;
        const Report report = std::move(queue_.front());
        queue_.pop_front();
        // What does not fit is lost, not kept for the next read: a 10-byte report read into 8
        // bytes gives 8 and drops 2.
        const std::size_t n = std::min(size, report.size());
        std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n), buffer);
        *got = n;
        core::NoteActivity();
        return ERROR_SUCCESS;
    }

    DWORD WriteReport(const std::uint8_t* data, std::size_t size) override {
        const Report report(data, data + size);
        // Shared copies taken under the lock keep both alive for the call at the end, even if the
        // device is unplugged in between.
        std::shared_ptr<HidResponder> responder;
        std::shared_ptr<DeviceSink> sink;
        {
            World& world = TheWorld();
            QX::MutexLock lock(world.mutex);
            auto device = device_.lock();
            {
                QX::MutexLock own(mutex_);
                // Tested first, so a closed handle reports the abort even when its device is gone
                // too.
                if (closed_) return ERROR_OPERATION_ABORTED;
                if (gone_ || !device || !device->plugged) return ERROR_DEVICE_NOT_CONNECTED;
            }
            // A failed write leaves no trace in the record. With noAnswer the write is recorded
            // and succeeds, but the responder is not called.
            if (device->faults.failWrites) return device->faults.writeError;
            std::vector<Report>& record = world.written[path_];
            // A full record loses its older half in one go, not one entry at each write: with a
            // limit of 10, the eleventh write removes 5 and leaves 6.
            if (record.size() >= world.writtenLimit)
                record.erase(record.begin(),
                             record.begin() + static_cast<std::ptrdiff_t>(world.writtenLimit / 2));
            record.push_back(report);
            if (!device->faults.noAnswer) responder = device->interface.responder;
            sink = device->sink;
        }
        core::NoteActivity();
        // The responder may send at once, which takes the world lock again.
        if (responder) responder->OnWrite(path_, report, *sink);
        return ERROR_SUCCESS;
    }

    bool CancelReads() override {
        QX::MutexLock lock(mutex_);
        // With no read pending the generation stays as it is, so a cancel has no effect on a read
        // that starts later.
        if (pendingReads_ == 0) return false;
        ++cancelGeneration_;
        cv_.notify_all();
        return true;
    }

    // Ends blocked reads and refuses later reads and writes. The device keeps its weak entry for
    // this handle, which is why OpenCount asks IsOpen as well.
    void Close() override {
        QX::MutexLock lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

    // The calls below run with the world lock held.
    bool Reads() const { return (access_ & GENERIC_READ) != 0; }

    void Push(const Report& report) {
        QX::MutexLock lock(mutex_);
        if (closed_ || gone_) return;
        // A full queue gives up its oldest report, so a slow reader loses old input and not the
        // newest.
        if (queue_.size() >= SimHid::kInputQueueLimit) queue_.pop_front();
        queue_.push_back(report);
        core::NoteActivity();
        cv_.notify_all();
    }

    // Unread reports are dropped, so reads fail at once instead of draining the queue. A device
    // plugged again at the same path is a new Device and needs a new handle.
    void MarkGone() {
        QX::MutexLock lock(mutex_);
        gone_ = true;
        queue_.clear();
        cv_.notify_all();
    }

    // Setting the fault drops what is queued. Push does not look at the fault, so reports that
    // arrive while it is set queue up and can be read once it is cleared.
    void SetReadFault(bool fault) {
        QX::MutexLock lock(mutex_);
        readFault_ = fault;
        if (fault) queue_.clear();
        cv_.notify_all();
    }

    bool IsOpen() const {
        QX::MutexLock lock(mutex_);
        return !closed_;
    }

    int PendingReads() const {
        QX::MutexLock lock(mutex_);
        return pendingReads_;
    }

    // A report is there for a read that has not taken it yet.
    bool ReportAwaitsItsReader() const {
        // ReadReport lowers pendingReads_ and takes its report under one hold of this mutex, so a
        // half-finished read is not seen here.
        QX::MutexLock lock(mutex_);
        return pendingReads_ > 0 && !queue_.empty();
    }

private:
    const std::weak_ptr<Device> device_;
    const DWORD access_;
    // Copied at open and never changed, so WriteReport can use it after the locks are released.
    const std::string path_;

    mutable QX::Mutex mutex_;
    std::condition_variable cv_;
    std::deque<Report> queue_ QX_GUARDED_BY(mutex_);
    bool closed_ QX_GUARDED_BY(mutex_) = false;
    bool gone_ QX_GUARDED_BY(mutex_) = false;  // unplugged or reset: permanent
    bool readFault_ QX_GUARDED_BY(mutex_) =
        false;  // the failReads fault: reads fail while it is set
    unsigned cancelGeneration_ QX_GUARDED_BY(mutex_) = 0;
    int pendingReads_ QX_GUARDED_BY(mutex_) = 0;
};

// For the driven clock: whether a delivered report still waits for its pending read.
bool ReportsAwaitReaders() {
    World& world = TheWorld();
    QX::MutexLock lock(world.mutex);
    for (const auto& device : world.devices)
        for (const auto& weak : device->connections)
            if (auto connection = weak.lock())
                if (connection->ReportAwaitsItsReader()) return true;
    return false;
}
// The comma expression registers the probe during static initialisation; the constant exists only
// to make that happen.
const bool kReportsProbed = (core::AddWorkProbe(&ReportsAwaitReaders), true);

// Delivers one input report to every reading handle of a plugged device.
void DeliverInput(const std::weak_ptr<Device>& weakDevice, const Report& report) {
    Report cut = report;
    // Each handle gets at most kReportSize bytes, and an empty report is not queued at all.
    if (cut.size() > hid::kReportSize) cut.resize(hid::kReportSize);
    if (cut.empty()) return;
    World& world = TheWorld();
    QX::MutexLock lock(world.mutex);
    auto device = weakDevice.lock();
    // A delayed report whose device was unplugged in the meantime ends here without an error.
    if (!device || !device->plugged) return;
    auto& connections = device->connections;
    // Freed handles are cleared out at each delivery, so the list does not keep growing as handles
    // come and go.
    connections.erase(
        std::remove_if(connections.begin(), connections.end(),
                       [](const std::weak_ptr<SimConnection>& c) { return c.expired(); }),
        connections.end());
    // A handle opened without GENERIC_READ is passed over; a read on it would block until it is
    // cancelled, closed, faulted or loses its device.
    for (auto& weak : connections)
        if (auto connection = weak.lock())
            if (connection->Reads()) connection->Push(cut);
}

// Delivers delayed reports from one thread of its own, started on first use.
class Scheduler {
public:
    // Reports still waiting are dropped, since Run looks at stop_ before it takes another one.
    ~Scheduler() {
        {
            QX::MutexLock lock(mutex_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    void Add(std::chrono::milliseconds delay, std::weak_ptr<Device> device, Report report) {
        QX::MutexLock lock(mutex_);
        if (stop_) return;
        // On the core's clock, so that a test driving it drives the delays too.
        const Key key{ClockNow() + delay, nextSequence_++};
        items_.emplace(key, Item{std::move(device), std::move(report)});
        if (!thread_.joinable()) {
            std::string error;
            // The report stays queued; the next Add tries again.
            if (!LaunchThread(
                    thread_, "simulated HID reports", [this] { Run(); }, &error))
                QX_PLATFORM_LOG(platform::kLogWarning)
                    << "SimHid: cannot create the report thread: " << error;
        }
        // The new report may be due before the one the thread is waiting for: with one due in 50
        // ms, a new one due in 10 ms has to shorten the wait.
        cv_.notify_all();
    }

    // A report that Run has already taken out is not called back. A thread waiting for a removed
    // report wakes at the old time and finds the map changed.
    void Clear() {
        QX::MutexLock lock(mutex_);
        items_.clear();
    }

private:
    using Key = std::pair<ClockTime, std::uint64_t>;
    struct Item {
        std::weak_ptr<Device> device;
        Report report;
    };

    void Run() {
        QX::MutexLock lock(mutex_);
        while (!stop_) {
            if (items_.empty()) {
                lock.Wait(cv_);
                continue;
            }
            auto first = items_.begin();
            // A copy: Clear may free the item while we wait.
            const auto due = first->first.first;
            if (due > ClockNow()) {
                // The wait can also end for an earlier report or a stop, so the loop looks at
                // everything afresh instead of delivering straight away.
                core::WaitUntil(cv_, lock, due);
                continue;
            }
            // Taken out of the map before unlocking, so Add and Clear may change the map during
            // the delivery.
            Item item = std::move(first->second);
            items_.erase(first);
            lock.Unlock();
            DeliverInput(item.device, item.report);
            lock.Lock();
        }
    }

    QX::Mutex mutex_;
    std::condition_variable cv_;
    std::map<Key, Item> items_ QX_GUARDED_BY(mutex_);
    std::uint64_t nextSequence_ QX_GUARDED_BY(mutex_) = 0;
    bool stop_ QX_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

Scheduler& TheScheduler() {
#ifdef _WIN32
    // Never destroyed: when a Windows process exits, its other threads are ended before a
    // DLL's static objects are destroyed, and joining one there would never return.
    static Scheduler* scheduler = new Scheduler;
    return *scheduler;
#else
    // Destroyed at exit, which stops and joins the thread. The world is never freed, so a delivery
    // still running then can finish.
    static Scheduler scheduler;
    return scheduler;
#endif
}

// A zero or negative delay delivers on the caller's thread and takes the world lock, so the caller
// must not hold it.
void DeviceSink::Send(const Report& report, std::chrono::milliseconds delay) {
    if (delay.count() <= 0)
        DeliverInput(device_, report);
    else
        TheScheduler().Add(delay, device_, report);
}

// Plug and Unplug call this after releasing the world lock, so that a listener can list or open
// devices in turn.
void Notify(bool arrival, const std::string& path) {
    DeliverDeviceInterfaceEvent(GUID_DEVINTERFACE_HID, arrival, hid::WidenAscii(path));
}

class SimSystem : public hid::HidSystem {
public:
    std::vector<hid::HidInterfaceInfo> ListInterfaces() override {
        World& world = TheWorld();
        QX::MutexLock lock(world.mutex);
        std::vector<hid::HidInterfaceInfo> result;
        for (auto& device : world.devices) result.push_back(InfoOf(device->interface));
        return result;
    }

    std::shared_ptr<hid::HidConnection> Open(const std::string& path, DWORD access,
                                             DWORD* error) override {
        World& world = TheWorld();
        QX::MutexLock lock(world.mutex);
        auto device = FindLocked(world, path);
        if (!device) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        const SimHidFaults& faults = device->faults;
        // Access 0 is the query-only open. A handle asking for both read and write fails if either
        // fault is set.
        if ((access == 0 && faults.failOpenQuery) ||
            ((access & GENERIC_READ) && faults.failOpenRead) ||
            ((access & GENERIC_WRITE) && faults.failOpenWrite)) {
            *error = faults.openError;
            return nullptr;
        }
        auto connection = std::make_shared<SimConnection>(device, access);
        // SetFaults reaches only the handles already open, so a fault set earlier has to be
        // carried over to a new one.
        if (faults.failReads) connection->SetReadFault(true);
        device->connections.push_back(connection);
        return connection;
    }
};

// Needs the world lock. The caller must also take the device out of the world's list, where it
// would otherwise still be found by path.
void MarkAllGoneLocked(Device& device) {
    device.plugged = false;
    for (auto& weak : device.connections)
        if (auto connection = weak.lock()) connection->MarkGone();
    device.connections.clear();
}

}  // namespace

// Sends no removal notices and leaves the written record limit as it was set.
void SimHid::Reset() {
    World& world = TheWorld();
    {
        QX::MutexLock lock(world.mutex);
        for (auto& device : world.devices) MarkAllGoneLocked(*device);
        world.devices.clear();
        world.written.clear();
    }
    // Done outside the world lock to keep the lock order. A delayed report that comes due just
    // before this finds its device unplugged.
    TheScheduler().Clear();
}

// Returns false, without a notice, for an empty path or one already plugged; the device in place
// is left as it is.
bool SimHid::Plug(const SimHidInterface& interface, bool notify) {
    if (interface.path.empty()) return false;
    World& world = TheWorld();
    {
        QX::MutexLock lock(world.mutex);
        if (FindLocked(world, interface.path)) return false;
        auto device = std::make_shared<Device>();
        device->interface = interface;
        device->sink = std::make_shared<DeviceSink>(device);
        world.devices.push_back(device);
        // Creates the record or empties the one left from an earlier plug of this path.
        world.written[interface.path].clear();
    }
    if (notify) Notify(true, interface.path);
    return true;
}

std::vector<std::string> SimHid::PlugComposite(std::uint16_t vendorId, std::uint16_t productId,
                                               const std::string& instance,
                                               const std::vector<SimHidFunction>& functions,
                                               bool notify) {
    std::vector<std::string> paths;
    for (const SimHidFunction& function : functions) {
        char suffix[16];
        // Collections 0 and 1 both give "&0&0000", 2 gives "&0&0001" and 17 gives "&0&0010". The
        // mask keeps the number to four digits, so the text fits the buffer.
        std::snprintf(suffix, sizeof suffix, "&0&%04x",
                      function.collection > 0 ? (function.collection - 1) & 0xFFFF : 0);
        SimHidInterface interface;
        interface.path = hid::MakeDevicePath(vendorId, productId, function.interfaceNumber,
                                             function.collection, "7&" + instance + suffix);
        interface.vendorId = vendorId;
        interface.productId = productId;
        interface.responder = function.responder;
        // A refused function leaves an empty string, so the result keeps one entry per function at
        // the same index.
        paths.push_back(Plug(interface, notify) ? interface.path : std::string());
    }
    return paths;
}

bool SimHid::Unplug(const std::string& path, bool notify) {
    World& world = TheWorld();
    {
        QX::MutexLock lock(world.mutex);
        auto device = FindLocked(world, path);
        if (!device) return false;
        MarkAllGoneLocked(*device);
        // The search cannot miss, because the device was found under this same hold of the lock.
        world.devices.erase(std::find(world.devices.begin(), world.devices.end(), device));
    }
    if (notify) Notify(false, path);
    return true;
}

bool SimHid::IsPlugged(const std::string& path) {
    World& world = TheWorld();
    QX::MutexLock lock(world.mutex);
    return FindLocked(world, path) != nullptr;
}

// Replaces the whole set of faults. Open faults matter only to later opens, write and attribute
// faults are looked up at each call, and the read fault is copied into each open handle because
// blocked reads must wake.
bool SimHid::SetFaults(const std::string& path, const SimHidFaults& faults) {
    World& world = TheWorld();
    QX::MutexLock lock(world.mutex);
    auto device = FindLocked(world, path);
    if (!device) return false;
    device->faults = faults;
    for (auto& weak : device->connections)
        if (auto connection = weak.lock()) connection->SetReadFault(faults.failReads);
    return true;
}

// True means the device was plugged at the time of the call, not that a handle received the
// report.
bool SimHid::SendInputReport(const std::string& path, const Report& report,
                             std::chrono::milliseconds delay) {
    std::shared_ptr<DeviceSink> sink;
    {
        World& world = TheWorld();
        QX::MutexLock lock(world.mutex);
        auto device = FindLocked(world, path);
        if (!device) return false;
        sink = device->sink;
    }
    // Called with the world lock released, because an immediate delivery takes it again.
    sink->Send(report, delay);
    return true;
}

void SimHid::SetWrittenRecordLimit(std::size_t limit) {
    World& world = TheWorld();
    QX::MutexLock lock(world.mutex);
    // At least 2, so that the half WriteReport removes is never 0; with a limit of 1 the record
    // would grow without end.
    world.writtenLimit = limit < 2 ? 2 : limit;
    for (auto& entry : world.written) {
        std::vector<Report>& record = entry.second;
        // Keeps the newest entries: 10 reports under a new limit of 4 lose the first 6.
        if (record.size() > world.writtenLimit)
            record.erase(record.begin(),
                         record.end() - static_cast<std::ptrdiff_t>(world.writtenLimit));
        record.shrink_to_fit();
    }
}

std::vector<Report> SimHid::WrittenReports(const std::string& path) {
    World& world = TheWorld();
    QX::MutexLock lock(world.mutex);
    auto it = world.written.find(path);
    return it == world.written.end() ? std::vector<Report>() : it->second;
}

std::size_t SimHid::OpenCount(const std::string& path) {
    World& world = TheWorld();
    QX::MutexLock lock(world.mutex);
    auto device = FindLocked(world, path);
    if (!device) return 0;
    std::size_t count = 0;
    for (auto& weak : device->connections)
        if (auto connection = weak.lock())
            if (connection->IsOpen()) ++count;
    return count;
}

// A read that was woken but has not yet run on still counts as blocked.
std::size_t SimHid::BlockedReads(const std::string& path) {
    World& world = TheWorld();
    QX::MutexLock lock(world.mutex);
    auto device = FindLocked(world, path);
    if (!device) return 0;
    std::size_t count = 0;
    for (auto& weak : device->connections)
        if (auto connection = weak.lock())
            count += static_cast<std::size_t>(connection->PendingReads());
    return count;
}

// The object holds no state of its own; everything is in the world, so one serves all callers.
hid::HidSystem& SimHid::System() {
    static SimSystem* system = new SimSystem;
    return *system;
}

}  // namespace sim
}  // namespace platform
