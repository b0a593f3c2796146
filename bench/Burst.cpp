// Burst: many clients connecting at once, against qxmp-host and against the floor server
// (bench_LoadFloor: a thread per connection that sends its pre-encoded handshake request at
// once). Each client's wait is from its connect() to the first byte of the server's
// handshake request; the figure is the p99 of those waits, the host's over the floor's, in
// one run (--rounds pairs per burst size, the median of the ratios printed). Every client
// must get its request; the host must come back to its baseline of threads and descriptors
// after the clients have gone. Bounded: it stops by itself.
//
//   build/default/bench/bench_Burst [--sizes 200,500] [--rounds 3] [--server-cpus LIST]
//       [--host PATH] [--floor-binary PATH] [--scenario FILE] [--log FILE] [--verbose-host]
// Exit status 0 when every check passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "StressSupport.h"

namespace {

struct Options {
    std::vector<int> sizes{200, 500};
    int rounds = 3;
    std::string floorBinary = stress::DefaultFloorBinary();
    stress::HostOptions host{"/tmp/qx-burst-host.log"};
};

bool ParseSizes(const std::string& text, std::vector<int>& out) {
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const int n = std::atoi(item.c_str());
        if (n <= 0) return false;
        out.push_back(n);
    }
    return !out.empty();
}

bool Parse(int argc, char** argv, Options& o) {
    stress::Arguments args("bench_Burst");
    std::string sizes = "200,500";
    args.Text("--sizes", sizes);
    args.Number("--rounds", o.rounds);
    args.Text("--floor-binary", o.floorBinary);
    o.host.AddTo(args);
    return args.Parse(argc, argv) && ParseSizes(sizes, o.sizes) && o.rounds > 0;
}

struct Burst {
    bool ok = false;
    std::vector<std::uint32_t> waitsUs;  // one per client that got its request
    long missing = 0;
    double driverCpu = 0;
    double seconds = 0;
    double connectMs = 0;  // from the first connect() to the last
};

// `count` clients connect at once; each waits for the first byte the server sends.
Burst RunBurst(int port, int count) {
    Burst b;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::vector<stress::Clock::time_point> began(static_cast<std::size_t>(count));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const double cpuBefore = stress::ThreadCpuSeconds();
    const auto start = stress::Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::fprintf(stderr, "burst: socket: %s\n", std::strerror(errno));
            break;
        }
        began[static_cast<std::size_t>(i)] = stress::Clock::now();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            std::fprintf(stderr, "burst: connect: %s\n", std::strerror(errno));
            ::close(fd);
            break;
        }
        fds[static_cast<std::size_t>(i)] = fd;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    b.connectMs = stress::SecondsSince(start) * 1000;
    int waiting = 0;
    for (int fd : fds) waiting += fd >= 0 ? 1 : 0;
    const auto deadline = start + std::chrono::seconds(20);
    epoll_event events[256];
    while (waiting > 0 && stress::Clock::now() < deadline) {
        const int n = ::epoll_wait(epoll, events, 256, 100);
        const auto now = stress::Clock::now();
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u32;
            if (fds[i] < 0) continue;
            char byte[256];
            const ssize_t got = ::recv(fds[i], byte, sizeof byte, MSG_DONTWAIT);
            if (got > 0) {
                b.waitsUs.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now - began[i]).count()));
            }
            if (got > 0 || got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fds[i], nullptr);
                --waiting;
                // Left open until every client is done: the burst stays a burst.
            }
        }
    }
    b.seconds = stress::SecondsSince(start);
    b.driverCpu = stress::ThreadCpuSeconds() - cpuBefore;
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    ::close(epoll);
    b.missing = count - static_cast<long>(b.waitsUs.size());
    b.ok = b.missing == 0;
    return b;
}

struct Phase {
    bool ok = false;
    std::uint32_t p50 = 0;
    std::uint32_t p99 = 0;
};

Phase RunPhase(const Options& o, bool floor, int count) {
    Phase result;
    stress::HostOptions server = o.host;
    if (floor) {
        server.binary = o.floorBinary;
        server.log = o.host.log + ".floor";
    }
    const char* name = floor ? "floor" : "host";
    stress::HostProcess host;
    if (!stress::StartHost(host, server, count + 16, "burst")) return result;
    // The host at rest with the board known, as a display before its clients come.
    if (!stress::SettleHost(host.Port(), std::chrono::seconds(40), floor)) {
        std::fprintf(stderr, "burst: the settling client never saw the board's network\n");
        return result;
    }
    const stress::ProcFigures baseline = stress::WaitForRest(host, std::chrono::seconds(15));
    const Burst b = RunBurst(host.Port(), count);
    result.p50 = stress::Percentile(b.waitsUs, 0.50);
    result.p99 = stress::Percentile(b.waitsUs, 0.99);
    const std::uint32_t max =
        b.waitsUs.empty() ? 0 : *std::max_element(b.waitsUs.begin(), b.waitsUs.end());
    std::printf(
        "  %-5s %d clients: handshake request after p50 %u us, p99 %u us, max %u us%s; "
        "connects issued in %.1f ms\n",
        name, count, result.p50, result.p99, max, b.missing > 0 ? " (some never came)" : "",
        b.connectMs);
    stress::ReportDriverCpu({b.driverCpu}, b.seconds);
    stress::ProcFigures after;
    double settle = 0;
    const bool back =
        floor || stress::WaitForBaseline(host, baseline, std::chrono::seconds(30), after, settle);
    if (!back)
        std::printf("  FAIL: the host did not come back to %ld threads, %ld descriptors\n",
                    baseline.threads, baseline.fds);
    const bool stopped = stress::StopHost(host, server);
    if (b.missing > 0) std::printf("  FAIL: %ld clients got no handshake request\n", b.missing);
    result.ok = b.ok && back && stopped;
    return result;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) return 2;
    std::printf("burst: clients connecting at once, %d round(s) per size\n", o.rounds);
    stress::PrintMachine();
    bool ok = true;
    for (int count : o.sizes) {
        std::vector<double> ratios;
        for (int round = 1; round <= o.rounds; ++round) {
            std::printf("== %d clients, round %d of %d\n", count, round, o.rounds);
            const Phase host = RunPhase(o, false, count);
            const Phase floor = RunPhase(o, true, count);
            ok = ok && host.ok && floor.ok;
            if (floor.p99 > 0) {
                ratios.push_back(static_cast<double>(host.p99) / floor.p99);
                std::printf("  round %d: p99 host %u us, floor %u us: %.2fx\n", round, host.p99,
                            floor.p99, ratios.back());
            }
        }
        std::printf("%d clients, host p99 over floor p99:", count);
        for (double r : ratios) std::printf(" %.2f", r);
        std::printf(" (median %.2f)\n", Median(ratios));
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
