// qxmp-host's side of systemd's service notifications (sd_notify): READY=1 once it listens,
// a STATUS= line kept current (sessions, the board link and its address, the listening
// address), WATCHDOG=1 only while the accept loop and the netcom service answer,
// RELOADING=1 and READY=1 around a reload of the configuration, STOPPING=1 at the end.
//
// Where NOTIFY_SOCKET is unset (not started by systemd) every notification is a no-op, and
// the monitor starts no thread; on Windows, where there is no systemd, likewise.
//
// Threads: Notify from any thread. ServiceMonitor: Start and Stop on the main thread; its
// own thread reads the server's counters and the board link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "netinfo/QXNetcomSDK.h"
#include "platform/Mutex.h"

namespace qxhost {

class HostServer;

// Sends one notification ("NAME=value" lines) to the service manager; a no-op where there is
// none. Returns whether it was sent.
bool Notify(const std::string& state);
// Whether a service manager listens (NOTIFY_SOCKET is set).
bool NotifyingServiceManager();

// The status line: "2 sessions; board link up (192.168.1.50); listening on 0.0.0.0:18851".
std::string StatusText(std::size_t sessions, const QXBoardLinkStatus& link,
                       const std::string& listening);

// When the watchdog's keep-alive is sent: the accept loop has gone round within the limit
// (it does once a second while it runs) and the netcom service's thread, when one runs,
// answered a probe.
constexpr std::chrono::milliseconds kLoopAnswerLimit{3000};
constexpr unsigned kServiceAnswerWaitMs = 1000;

class ServiceMonitor {
public:
    // `listening` is the address the host listens on, as the status line shows it.
    ServiceMonitor(HostServer& server, std::string listening);
    ~ServiceMonitor();
    ServiceMonitor(const ServiceMonitor&) = delete;
    ServiceMonitor& operator=(const ServiceMonitor&) = delete;

    // Sends READY=1 with the first status line and, under a service manager, starts the
    // thread that keeps the status current and sends the watchdog's keep-alive (every half
    // of WatchdogSec, when the unit sets one). False, with `error`, when that thread cannot
    // be created (the host then runs without it: systemd's watchdog, if set, restarts it).
    bool Start(std::string* error);
    // The status line now, sent at once (after a reload).
    void Refresh();
    // STOPPING=1, and the thread ends.
    void Stop();

private:
    void Run();
    void SendStatus(bool always);
    bool Healthy(std::string& why);

    HostServer& server_;
    const std::string listening_;
    std::chrono::microseconds watchdog_{0};  // 0: no watchdog
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;       // under mutex_
    bool refresh_ = false;    // under mutex_
    std::string lastStatus_;  // monitor thread (and Start, before it)
};

}  // namespace qxhost
