// The metrics endpoint over libmicrohttpd (Linux builds; Windows has none: Metrics.h).
#include <glog/logging.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "host/Metrics.h"

namespace qxhost {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
// What a request may make the library hold: the request line and headers, nothing more.
constexpr std::size_t kConnectionMemory = 16 * 1024;

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* contentType) {
    // MUST_COPY makes the library keep its own copy, since the body may be a temporary that is
    // gone before the bytes are sent.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response lives on until the library is
    // done with it.
    MHD_destroy_response(response);
    return result;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, std::size_t* uploadSize, void** state) {
    // The first call for a request only announces it; its body (none is wanted) follows.
    if (*state == nullptr) {
        // Only the address matters, as a non-null mark; the value is never read, so all requests
        // can share it.
        static int announced;
        *state = &announced;
        return MHD_YES;
    }
    // Zero tells the library the whole piece was taken. The reply is queued on the later call that
    // finds no data left.
    if (*uploadSize != 0) {
        *uploadSize = 0;  // a body is read and dropped
        return MHD_YES;
    }
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                     std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    // The path is tested before the method: a POST to another path gets 404, a POST to /metrics
    // 405.
    if (std::strcmp(url, "/metrics") != 0)
        return Reply(connection, MHD_HTTP_NOT_FOUND, "not found: the metrics are at /metrics\n",
                     "text/plain; charset=utf-8");
    if (!get)
        return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n",
                     "text/plain; charset=utf-8");
    const auto* server = static_cast<const MetricsServer*>(cls);
    // HEAD is given the full body too; the library sends only the headers for it.
    return Reply(connection, MHD_HTTP_OK, server->Body(), kContentType);
}

// The library's complaints (a connection over the limit, a malformed request), at most one
// line per kErrorLinePeriod: a peer that keeps trying cannot flood the log.
constexpr auto kErrorLinePeriod = std::chrono::seconds(10);
std::mutex gErrorMutex;
std::chrono::steady_clock::time_point gLastErrorLine;  // under gErrorMutex
unsigned gErrorsLeftOut = 0;                           // under gErrorMutex

void OnLibraryError(void*, const char* format, va_list args) {
    const auto now = std::chrono::steady_clock::now();
    unsigned leftOut = 0;
    {
        std::lock_guard<std::mutex> guard(gErrorMutex);
        // A zero time means no line was logged yet, so the first goes out. With complaints at 0,
        // 3, 4 and 12 seconds, the first is logged, two are counted, and the fourth is logged with
        // "(2 more left out)".
        if (gLastErrorLine.time_since_epoch().count() != 0 &&
            now - gLastErrorLine < kErrorLinePeriod) {
            ++gErrorsLeftOut;
            return;
        }
        gLastErrorLine = now;
        leftOut = std::exchange(gErrorsLeftOut, 0);
    }
    // Longer text is cut to 511 characters. Trailing newlines are removed because glog ends the
    // line itself.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    LOG(WARNING) << "metrics endpoint: " << line
                 << (leftOut > 0 ? " (" + std::to_string(leftOut) + " more left out)" : "");
}

}  // namespace

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& address, int port,
                                                    std::function<std::string()> render,
                                                    std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric forms only: no name lookup is made, so a host name such as localhost is refused.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot serve metrics on " + address + ":" + std::to_string(port) + ": " +
                gai_strerror(rc);
        return nullptr;
    }
    // Created and given its render function before the daemon starts, because the daemon holds its
    // pointer and may call OnRequest at once from its own thread.
    std::unique_ptr<MetricsServer> server(new MetricsServer());
    server->render_ = std::move(render);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    if (found->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, &OnRequest, server.get(),
        MHD_OPTION_EXTERNAL_LOGGER, &OnLibraryError, nullptr,  // first, to catch every line
        MHD_OPTION_SOCK_ADDR, found->ai_addr, MHD_OPTION_CONNECTION_LIMIT, kMetricsConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kMetricsIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_END);
    // Saved before freeaddrinfo, which may change errno.
    const int startErrno = errno;
    ::freeaddrinfo(found);
    if (daemon == nullptr) {
        error = "cannot serve metrics on " + address + ":" + std::to_string(port) + ": " +
                std::strerror(startErrno);
        return nullptr;
    }
    // From here the destructor has a daemon to stop; on the failure return above it finds null and
    // skips that.
    server->daemon_ = daemon;
    // For port 0 this yields the port the system chose.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    server->port_ = info != nullptr ? info->port : port;
    return server;
}

MetricsServer::~MetricsServer() {
    // Stopping waits for the library's thread to end, and comes before the members are destroyed,
    // so no request calls render_ once it is gone.
    if (daemon_ != nullptr) MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
}

}  // namespace qxhost
