// qxmp-host's metrics: what the host has done and how its board link is, in the Prometheus
// text format (version 0.0.4), served at /metrics by MetricsServer (qxmp-host --metrics).
//
// Threads: RenderMetrics is a pure function; CollectMetrics reads the server's counters and
// the library's from any thread. MetricsServer: Start and destruction on the main thread;
// requests are answered on the HTTP library's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netinfo/QXNetcomSDK.h"
#include "session/QXMediaPlaySession.h"

namespace qxhost {

class HostServer;

struct HostMetrics {
    std::size_t sessions = 0;     // live sessions now
    std::size_t handshaking = 0;  // of them, those that have not answered the handshake
    std::uint64_t sessionsStarted = 0;
    // Connections closed at once, by reason ("host_full", ...); sessions taken out to make
    // room for another, by reason; sessions dropped for what their peer did, by reason.
    std::vector<std::pair<std::string, std::uint64_t>> refusals;
    std::vector<std::pair<std::string, std::uint64_t>> evictions;
    std::vector<std::pair<std::string, std::uint64_t>> drops;
    // The host-wide memory budget for queued output and input buffers.
    std::size_t memoryInUse = 0;
    std::size_t memoryPeak = 0;
    std::size_t memoryBudget = 0;
    QXSessionTraffic traffic;
    QXBoardLinkStatus link;
    // What the host's log held back (HostLogCounts); left out of the text while unknown.
    std::optional<std::uint64_t> logLinesSuppressed;
    std::optional<std::uint64_t> logLinesDropped;
};

// The metrics' text: every family with its HELP and TYPE lines.
std::string RenderMetrics(const HostMetrics& metrics);

// The figures now.
HostMetrics CollectMetrics(HostServer& server);

// The HTTP endpoint. Serves GET and HEAD of /metrics only (any other path: 404, any other
// method: 405), to at most kMetricsConnections connections at once, each closed after
// kMetricsIdleSeconds without a request.
constexpr unsigned kMetricsConnections = 8;
constexpr unsigned kMetricsIdleSeconds = 10;

class MetricsServer {
public:
    // Listens on address:port (port 0: a free one). Null, with `error`, when it cannot, or
    // when this build has no HTTP server (Windows).
    static std::unique_ptr<MetricsServer> Start(const std::string& address, int port,
                                                std::function<std::string()> render,
                                                std::string& error);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    int Port() const { return port_; }
    // Called by the HTTP library's thread for each request.
    std::string Body() const { return render_(); }

private:
    MetricsServer() = default;

    [[maybe_unused]] void* daemon_ = nullptr;  // the library's daemon, owned (none on Windows)
    int port_ = 0;
    std::function<std::string()> render_;
};

}  // namespace qxhost
