// hidraw hotplug from the udev monitor, delivered as HID device-interface events.
//
// One monitor thread per process, created with the first listener and joined at exit.
// Start and Stop only change what it wants and never wait for it: Stop may be called on a
// window's thread (UnregisterDeviceNotification) while the monitor thread is delivering an
// event to that very window and waits for it.
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/DeviceNotify.h"
#include "platform/LogRoute.h"
#include "platform/Mutex.h"
#include "platform/ThreadLaunch.h"
#include "platform/hid/HidSystem.h"
#include "platform/linux/LinuxHid.h"
#include "platform/win/Hid.h"

namespace platform {
namespace hid {
namespace {

class UeventMonitor {
public:
    ~UeventMonitor() {
        {
            QX::MutexLock lock(mutex_);
            quit_ = true;
            cv_.notify_all();
            Wake();
        }
        if (thread_.joinable()) thread_.join();
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    void Start() {
        QX::MutexLock lock(mutex_);
        wanted_ = true;
        restart_ = true;  // retries a monitor that could not be opened last time
        if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (!thread_.joinable()) {
            std::string error;
            // Device events stay unwatched; the next Start tries again.
            if (!LaunchThread(
                    thread_, "device events", [this] { Run(); }, &error))
                QX_PLATFORM_LOG(platform::kLogWarning)
                    << "LinuxDeviceEvents: cannot create the uevent thread: " << error;
        }
        cv_.notify_all();
    }

    void Stop() {
        QX::MutexLock lock(mutex_);
        wanted_ = false;
        Wake();
    }

private:
    // Called with mutex_ held.
    void Wake() {
        if (wakeFd_ < 0) return;
        const std::uint64_t one = 1;
        ssize_t ignored = write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }

    void Drain() {
        std::uint64_t value;
        while (read(wakeFd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
        }
    }

    // Waits until monitoring is wanted (true) or the process ends (false).
    bool WaitUntilWanted() {
        QX::MutexLock lock(mutex_);
        lock.Wait(cv_, [this]() QX_REQUIRES(mutex_) { return quit_ || wanted_; });
        return !quit_;
    }

    bool StillWanted() {
        QX::MutexLock lock(mutex_);
        return wanted_ && !quit_;
    }

    void Run() {
        while (WaitUntilWanted()) {
            Monitor();
            // A monitor that could not be opened is not retried until the next Start.
            QX::MutexLock lock(mutex_);
            lock.Wait(cv_, [this]() QX_REQUIRES(mutex_) { return quit_ || !wanted_ || restart_; });
            restart_ = false;
        }
    }

    void Monitor() {
        udev* context = udev_new();
        if (context == nullptr) {
            QX_PLATFORM_LOG(platform::kLogWarning)
                << "UeventMonitor::Monitor: udev_new failed; no HID device events";
            return;
        }
        // Without udevd the kernel's own uevents still tell of hidraw nodes.
        const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
        if (monitor == nullptr ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            QX_PLATFORM_LOG(platform::kLogWarning) << "UeventMonitor::Monitor: cannot listen to "
                                                   << source << " uevents; no HID device events";
            if (monitor != nullptr) udev_monitor_unref(monitor);
            udev_unref(context);
            return;
        }
        HidrawEventTracker tracker;
        tracker.Prime(EnumerateHidraw());
        const int monitorFd = udev_monitor_get_fd(monitor);
        Drain();
        while (StillWanted()) {
            pollfd fds[2] = {{monitorFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                QX_PLATFORM_LOG(platform::kLogWarning)
                    << "UeventMonitor::Monitor: poll failed: " << std::strerror(errno);
                break;
            }
            if (fds[1].revents & POLLIN) Drain();
            if (fds[0].revents & POLLIN) HandleOne(monitor, tracker);
        }
        udev_monitor_unref(monitor);
        udev_unref(context);
    }

    static void HandleOne(udev_monitor* monitor, HidrawEventTracker& tracker) {
        udev_device* device = udev_monitor_receive_device(monitor);
        if (device == nullptr) return;
        const char* action = udev_device_get_action(device);
        const char* name = udev_device_get_sysname(device);
        const char* syspath = udev_device_get_syspath(device);
        std::vector<HidrawEventTracker::Event> events;
        if (action != nullptr && name != nullptr) {
            if (std::strcmp(action, "remove") == 0) {
                events = tracker.OnRemove(name);
            } else if ((std::strcmp(action, "add") == 0 || std::strcmp(action, "change") == 0) &&
                       syspath != nullptr) {
                if (auto node = DescribeHidraw(syspath, "/dev")) events = tracker.OnAdd(*node);
            }
        }
        udev_device_unref(device);
        for (const auto& event : events)
            DeliverDeviceInterfaceEvent(GUID_DEVINTERFACE_HID, event.arrival,
                                        WidenAscii(event.path));
    }

    QX::Mutex mutex_;  // also held while thread_ and wakeFd_ are created
    std::condition_variable cv_;
    bool wanted_ QX_GUARDED_BY(mutex_) = false;
    bool quit_ QX_GUARDED_BY(mutex_) = false;
    bool restart_ QX_GUARDED_BY(mutex_) = false;
    int wakeFd_ = -1;  // created once, before the thread; closed after it was joined
    std::thread thread_;
};

UeventMonitor& TheMonitor() {
    static UeventMonitor monitor;
    return monitor;
}

}  // namespace

void StartLinuxDeviceEvents() {
    TheMonitor().Start();
}
void StopLinuxDeviceEvents() {
    TheMonitor().Stop();
}

}  // namespace hid
}  // namespace platform
