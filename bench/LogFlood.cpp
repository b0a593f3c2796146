// LogFlood: how many bytes of log a second one misbehaving client makes qxmp-host write, and
// whether a well-behaved client beside it is still answered in time. For each flood, a fresh
// host (frame log at INFO, standard error into a file) and two clients: the flooder, which
// answers the handshake and then sends one kind of frame as fast as the host takes them for
// --seconds, and a quiet client that sends a network-information request every 100 ms and
// times each reply. Prints the log's growth in bytes a second during the flood and the quiet
// client's slowest reply.
//
// Floods: "empty" 12-byte frames of type 851 with an empty body (each dropped with a warning),
// "close-all" valid 853 frames, "unknown" frames of an unregistered code (900), "after-841"
// valid 851 requests after an 841 (app exit).
//
//   build/default/bench/bench_LogFlood [--seconds 5] [--host PATH] [--host-args "ARGS"]
// Exit status 0 when every quiet request was answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "StressSupport.h"
#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace JM_Message;

std::string Encode(const std::shared_ptr<JMMessageHeader>& m) {
    auto buffer = JMProtocolSdk::FrameToBuffer(m);
    return std::string(reinterpret_cast<const char*>(buffer->Data()), buffer->Size());
}

std::string Frame(std::int32_t type) {
    return Encode(JMProtocolSdk::CreateMessage(type));
}

std::string HandshakeReply() {
    auto m = JMProtocolSdk::CreateMessage(kTypeHandsharkRsp);
    std::static_pointer_cast<HandsharkRspMessage>(m)->major = 2;
    return Encode(m);
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until a frame of `type` has arrived (skipping others); false on a closed
// connection or after `timeout`.
bool AwaitFrame(int fd, std::string& pending, std::int32_t type,
                std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        while (pending.size() >= 12) {
            auto be = [&](std::size_t at) {
                return (std::uint32_t(std::uint8_t(pending[at])) << 24) |
                       (std::uint32_t(std::uint8_t(pending[at + 1])) << 16) |
                       (std::uint32_t(std::uint8_t(pending[at + 2])) << 8) |
                       std::uint32_t(std::uint8_t(pending[at + 3]));
            };
            const std::size_t length = be(8);
            if (pending.size() < 12 + length) break;
            const auto got = static_cast<std::int32_t>(be(4));
            pending.erase(0, 12 + length);
            if (got == type) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

struct Flood {
    const char* name;
    std::string opening;  // sent once after the handshake reply
    std::string frame;    // sent again and again
};

struct Outcome {
    double logBytesPerSecond = 0;
    double slowestReplyMs = 0;
    int unanswered = 0;
};

bool Run(const Flood& flood, int seconds, stress::HostOptions options, Outcome& out) {
    stress::HostProcess host;
    options.verbose = true;  // the frame log at INFO, as the host runs by default
    if (!stress::StartHost(host, options, 8, "bench_LogFlood")) return false;
    const int flooder = Connect(host.Port());
    const int quiet = Connect(host.Port());
    if (flooder < 0 || quiet < 0) return false;
    std::string flooderInput;
    std::string quietInput;
    if (!AwaitFrame(flooder, flooderInput, kTypeHandsharkReq, std::chrono::seconds(5)) ||
        !AwaitFrame(quiet, quietInput, kTypeHandsharkReq, std::chrono::seconds(5)))
        return false;
    SendAll(flooder, HandshakeReply() + flood.opening);
    SendAll(quiet, HandshakeReply());

    std::atomic<bool> stop{false};
    std::thread drain([&] {  // replies to the flood are read and thrown away
        char buffer[65536];
        while (!stop.load()) {
            pollfd p{flooder, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(flooder, buffer, sizeof buffer, 0) <= 0) break;
        }
    });
    std::string batch;
    while (batch.size() < 256 * 1024) batch += flood.frame;
    std::thread sender([&] {
        while (!stop.load() && SendAll(flooder, batch)) {
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood under way
    const long before = FileSize(options.log);
    const auto start = Clock::now();
    auto request = JMProtocolSdk::CreateMessage(kTypeNetworkInfoRequest);
    const std::string requestBytes = Encode(request);
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        const auto sent = Clock::now();
        if (!SendAll(quiet, requestBytes) ||
            !AwaitFrame(quiet, quietInput, kTypeNetworkInfoResponse, std::chrono::seconds(3))) {
            ++out.unanswered;
        } else {
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            out.slowestReplyMs = std::max(out.slowestReplyMs, ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    out.logBytesPerSecond = static_cast<double>(FileSize(options.log) - before) / elapsed;
    stop = true;
    ::shutdown(flooder, SHUT_RDWR);
    sender.join();
    drain.join();
    ::close(flooder);
    ::close(quiet);
    std::string outcome;
    host.Terminate(std::chrono::seconds(15), outcome);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    stress::HostOptions options("/tmp/qx-logflood-host.log");
    stress::Arguments args("bench_LogFlood");
    args.Number("--seconds", seconds);
    options.AddTo(args);
    if (!args.Parse(argc, argv) || seconds <= 0) return 2;

    const Flood floods[] = {
        {"empty", "", std::string("JMSG\x00\x00\x03\x53\x00\x00\x00\x00", 12)},
        {"close-all", "", Frame(kTypeCloseAllFunctions)},
        {"unknown", "", Frame(900)},
        {"after-841", Frame(kTypeAppExit), Frame(kTypeNetworkInfoRequest)},
    };
    stress::PrintMachine();
    std::printf("  host arguments: %s\n",
                options.extra.empty() ? "(defaults)" : options.extra.c_str());
    bool ok = true;
    for (const Flood& flood : floods) {
        Outcome out;
        if (!Run(flood, seconds, options, out)) {
            std::printf("  %-10s could not run\n", flood.name);
            ok = false;
            continue;
        }
        std::printf(
            "  %-10s log %10.0f bytes/s, quiet client's slowest reply %7.1f ms, %d unanswered\n",
            flood.name, out.logBytesPerSecond, out.slowestReplyMs, out.unanswered);
        ok = ok && out.unanswered == 0;
    }
    return ok ? 0 : 1;
}
