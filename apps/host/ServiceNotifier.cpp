/*
 * Tells systemd how the host is doing and feeds its watchdog only while the host still answers.
 * Start announces readiness and, under a service manager, launches the thread that executes Run.
 * Each round sends the status line if it changed and, when a keep-alive is due, sends one only if
 * Healthy agrees. Refresh and Stop only raise flags under mutex_ and wake that thread; Stop also
 * joins it.
 */
#include "host/ServiceNotifier.h"

#include <glog/logging.h>

#include <cstdlib>
#include <utility>

#include "host/HostServer.h"
#include "platform/ThreadLaunch.h"

#ifdef QX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace qxhost {
namespace {

const char* StateText(QXBoardLinkStatus::State state) {
    switch (state) {
        case QXBoardLinkStatus::State::NoBoard:
            return "no board";
        case QXBoardLinkStatus::State::Starting:
            return "board link starting";
        case QXBoardLinkStatus::State::Up:
            return "board link up";
        case QXBoardLinkStatus::State::Down:
            return "board link down";
    }
    // Reached only for a value outside the named states.
    return "board link unknown";
}

// How often the status line is brought up to date.
constexpr std::chrono::milliseconds kStatusPeriod{1000};

}  // namespace

bool NotifyingServiceManager() {
#ifdef QX_HAVE_SYSTEMD
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // A variable that is set but empty counts as no service manager.
    return socket != nullptr && *socket != '\0';
#else
    return false;
#endif
}

bool Notify(const std::string& state) {
#ifdef QX_HAVE_SYSTEMD
    // sd_notify returns 0 when NOTIFY_SOCKET is unset and a negative number on error, so only a
    // positive result means sent. The first argument 0 keeps the variable in the environment for
    // later calls.
    return sd_notify(0, state.c_str()) > 0;
#else
    (void)state;
    return false;
#endif
}

std::string StatusText(std::size_t sessions, const QXBoardLinkStatus& link,
                       const std::string& listening) {
    std::string text = std::to_string(sessions) + (sessions == 1 ? " session; " : " sessions; ");
    text += StateText(link.state);
    if (!link.address.empty()) text += " (" + link.address + ")";
    return text + "; listening on " + listening;
}

ServiceMonitor::ServiceMonitor(HostServer& server, std::string listening)
    : server_(server), listening_(std::move(listening)) {}

ServiceMonitor::~ServiceMonitor() {
    Stop();
}

bool ServiceMonitor::Start(std::string* error) {
    // Written before the thread exists, so no lock is needed. Readiness goes out before the launch
    // too, and stands even if that fails.
    lastStatus_ = StatusText(server_.Counters().sessions, QXNetcomSDK::BoardLink(0), listening_);
    Notify("READY=1\nSTATUS=" + lastStatus_);
    if (!NotifyingServiceManager()) return true;
#ifdef QX_HAVE_SYSTEMD
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Must be set before the launch, as Run reads it without a lock.
        watchdog_ = std::chrono::microseconds(usec);
        LOG(INFO) << "systemd watchdog: a keep-alive every "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2).count()
                  << " ms while the accept loop and the netcom service answer";
    }
#endif
    return platform::LaunchThread(
        thread_, "service monitor", [this] { Run(); }, error);
}

void ServiceMonitor::Refresh() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        refresh_ = true;
    }
    wake_.notify_all();
}

void ServiceMonitor::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Makes a second call harmless: the destructor after an explicit Stop sends nothing more.
        if (stop_) return;
        stop_ = true;
    }
    wake_.notify_all();
    // Joined first so that no status line from the thread can follow the stopping message.
    if (thread_.joinable()) thread_.join();
    Notify("STOPPING=1\nSTATUS=stopping");
}

void ServiceMonitor::SendStatus(bool always) {
    const std::string status =
        StatusText(server_.Counters().sessions, QXNetcomSDK::BoardLink(0), listening_);
    if (!always && status == lastStatus_) return;
    lastStatus_ = status;
    Notify("STATUS=" + status);
}

bool ServiceMonitor::Healthy(std::string& why) {
    // The loop check comes first because it needs no waiting, while the probe below may take up to
    // a second.
    const std::chrono::milliseconds sinceLoop = server_.SinceLoopPass();
    if (sinceLoop > kLoopAnswerLimit) {
        why = "the accept loop has not gone round for " + std::to_string(sinceLoop.count()) + " ms";
        return false;
    }
    // A service that is being made anew (after a session's end) is no hang.
    const QXBoardLinkStatus link = QXNetcomSDK::BoardLink(kServiceAnswerWaitMs);
    if (link.serviceRuns && !link.serviceAnswers) {
        why = "the netcom service did not answer within " + std::to_string(kServiceAnswerWaitMs) +
              " ms";
        return false;
    }
    return true;
}

void ServiceMonitor::Run() {
    using Clock = std::chrono::steady_clock;
    const auto keepAlivePeriod = std::chrono::duration_cast<Clock::duration>(watchdog_ / 2);
    // A 30 s watchdog gives a keep-alive every 15 s and a tick of 1 s; a 2 s watchdog gives 1 s
    // and 500 ms.
    const auto tick = watchdog_.count() > 0
                          ? std::min<Clock::duration>(kStatusPeriod, keepAlivePeriod / 2)
                          : Clock::duration(kStatusPeriod);
    auto nextKeepAlive = Clock::now();
    bool withholding = false;
    for (;;) {
        bool refresh = false;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            wake_.wait_for(guard, tick, [this] { return stop_ || refresh_; });
            if (stop_) return;
            // Cleared under the lock, so several refreshes before a wake-up merge into one forced
            // status line.
            refresh = std::exchange(refresh_, false);
        }
        SendStatus(refresh);
        // While unhealthy, the due time is not moved, so the check repeats on each tick and the
        // first good answer feeds the watchdog.
        if (watchdog_.count() == 0 || Clock::now() < nextKeepAlive) continue;
        std::string why;
        if (Healthy(why)) {
            Notify("WATCHDOG=1");
            nextKeepAlive = Clock::now() + keepAlivePeriod;
            if (withholding) LOG(INFO) << "the host answers again: systemd's watchdog is fed again";
            withholding = false;
        } else if (!withholding) {
            // Logged once per outage, not on every tick.
            LOG(WARNING) << "withholding systemd's watchdog keep-alive: " << why;
            withholding = true;
        }
    }
}

}  // namespace qxhost
