// The floor of the load benchmark: the least a server can do for bench_Load's clients. One
// thread per connection with blocking reads and writes; it sends a pre-encoded handshake
// request, then answers every network-information request (851) with one pre-encoded reply,
// the demo's merged picture (the board record and the Wi-Fi, as qxmp-host --simulate
// scenarios/demo.json answers once the board is known) carrying the echo of bench_Load's
// fixed-echo requests. Other frames are read and ignored. Like qxmp-host it prints
// "listening on ADDR:PORT" and exits 0 on SIGTERM or SIGINT, so bench_Load runs either.
//
//   build/default/bench/bench_LoadFloor [--listen 127.0.0.1:0]
// (--max-sessions, --max-per-address, --max-handshaking-per-address, --simulate, each with
// its value, and --quiet are accepted and ignored: bench_Load passes them to any server.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QXMediaPlayServiceVersion.h"
#include "StressSupport.h"
#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"

namespace {

std::vector<std::uint8_t> gHandshake;
std::vector<std::uint8_t> gReply;

void OnSignal(int) {
    _exit(0);
}

bool ReadExactly(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void Serve(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<std::uint8_t> body;
    std::uint8_t header[JMProtocolSdk::kFrameHeaderSize];
    if (WriteAll(fd, gHandshake)) {
        while (ReadExactly(fd, header, sizeof header)) {
            if (std::memcmp(header, JMProtocolSdk::kFrameMarker, 4) != 0) break;
            const std::uint32_t length = BigEndian32(header + 8);
            if (length > JMProtocolSdk::kMaxBodySize) break;
            body.resize(length);
            if (!ReadExactly(fd, body.data(), length)) break;
            const auto type = static_cast<std::int32_t>(BigEndian32(header + 4));
            if (type == JM_Message::kTypeNetworkInfoRequest && !WriteAll(fd, gReply)) break;
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:0";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if ((a == "--max-sessions" || a == "--simulate" || a == "--max-per-address" ||
                    a == "--max-handshaking-per-address") &&
                   i + 1 < argc) {
            ++i;
        } else if (a != "--quiet") {
            std::fprintf(stderr, "bench_LoadFloor: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) return 2;

    auto request = std::make_shared<JM_Message::HandsharkReqMessage>();
    request->type = JM_Message::kTypeHandsharkReq;
    request->serverName = "qxmp-host";
    request->serverVersion = QXMPS_VERSION;
    gHandshake = stress::Encode(request);
    auto reply = std::make_shared<JM_Message::MirrorResponseMessage>();
    reply->type = JM_Message::kTypeNetworkInfoResponse;
    reply->echoId = stress::kFixedEchoId;
    reply->echoText = stress::kFixedEchoText;
    reply->result = 1;
    reply->resultText = "get network info success";
    reply->networks = {{-1, "192.168.1.50", "BoardNet"}, {1, "10.0.0.23", "OfficeWiFi"}};
    gReply = stress::Encode(reply);

    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(listen.c_str() + colon + 1)));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "bench_LoadFloor: cannot listen on %s: %s\n", listen.c_str(),
                     std::strerror(errno));
        return 1;
    }
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    std::printf("listening on %s:%d\n", listen.substr(0, colon).c_str(), ntohs(addr.sin_port));
    std::fflush(stdout);

    for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "bench_LoadFloor: accept: %s\n", std::strerror(errno));
            ::usleep(10000);
            continue;
        }
        std::thread(Serve, client).detach();
    }
}
