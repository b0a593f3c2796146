// Load: qxmp-host on the simulated display of scenarios/demo.json, and many concurrent
// clients on loopback, each doing the handshake and then network-information requests one
// after the other. Every reply must arrive and be correct (echo, result 1, the demo's
// networks); after the clients have disconnected, the host's thread count and open
// descriptors must return to their baseline within a deadline. Bounded: it stops by itself.
//
//   build/default/bench/bench_Load [--clients 200] [--requests 500] [--deadline-s 300]
//       [--host PATH] [--scenario FILE] [--log FILE] [--verbose-host]
// Exit status 0 when every check passed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "StressSupport.h"

namespace {

struct Options {
    int clients = 200;
    int requests = 500;
    int deadlineSeconds = 300;
    int baselineSeconds = 30;
    stress::HostOptions host{"/tmp/qx-load-host.log"};
};

bool Parse(int argc, char** argv, Options& o) {
    stress::Arguments args("bench_Load");
    args.Number("--clients", o.clients);
    args.Number("--requests", o.requests);
    args.Number("--deadline-s", o.deadlineSeconds);
    o.host.AddTo(args);
    return args.Parse(argc, argv) && o.clients > 0 && o.requests >= 0 && o.deadlineSeconds > 0;
}

void PrintFigures(const char* label, const stress::ProcFigures& f) {
    std::printf("  %-38s threads %ld, descriptors %ld, VmRSS %ld KiB\n", label, f.threads, f.fds,
                f.rssKb);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) return 2;
    std::printf("load: %d clients x (handshake + %d network-information requests)\n", o.clients,
                o.requests);
    stress::PrintMachine();

    stress::HostProcess host;
    if (!stress::StartHost(host, o.host, o.clients + 16, "load")) return 1;
    std::printf("  host: pid %d, port %d, log %s\n", static_cast<int>(host.Pid()), host.Port(),
                o.host.log.c_str());
    const stress::ProcFigures fresh = stress::WaitForRest(host, std::chrono::seconds(5));
    PrintFigures("fresh host:", fresh);

    // Warm-up: one client until the board's network shows up. The MCU link it starts stays
    // up for the life of the process (by design), so the baseline is taken after it, at the
    // rest that SettleHost defines.
    if (!stress::SettleHost(host.Port())) {
        std::fprintf(stderr, "load: the warm-up client never saw the board's network\n");
        return 1;
    }
    const stress::ProcFigures baseline = stress::WaitForRest(host, std::chrono::seconds(15));
    PrintFigures("baseline (after warm-up):", baseline);

    stress::PoolStats stats;
    stress::ProcFigures peak;
    {
        stress::ClientPool pool(host.Port(), stats);
        const auto start = stress::Clock::now();
        for (int i = 0; i < o.clients; ++i) {
            if (!pool.Add(i, o.requests)) {
                std::fprintf(stderr, "load: cannot open client %d: %s\n", i, std::strerror(errno));
                return 1;
            }
        }
        const bool inTime = pool.Run(start + std::chrono::seconds(o.deadlineSeconds), [&] {
            const stress::ProcFigures now = host.Figures();
            if (now.threads > peak.threads) peak.threads = now.threads;
            if (now.fds > peak.fds) peak.fds = now.fds;
            if (now.rssKb > peak.rssKb) peak.rssKb = now.rssKb;
        });
        const double seconds = stress::SecondsSince(start);
        std::printf("  run: %.2f s, %ld replies, %.0f replies/s%s\n", seconds, stats.replies,
                    static_cast<double>(stats.replies) / seconds,
                    inTime ? "" : " (deadline reached)");
    }
    PrintFigures("peak while loaded:", peak);
    std::printf("  reply latency: p50 %u us, p99 %u us, max %u us\n",
                stress::Percentile(stats.latencyUs, 0.50),
                stress::Percentile(stats.latencyUs, 0.99),
                stats.latencyUs.empty()
                    ? 0u
                    : *std::max_element(stats.latencyUs.begin(), stats.latencyUs.end()));
    for (const auto& p : stats.pictures)
        std::printf("  replies showing %s: %ld\n", stress::PictureName(p.first), p.second);
    // Every reply of the run comes after the warm-up saw the board's network: from then on
    // each one should carry the board record.
    const long merged = stats.pictures.count(stress::Picture::Merged)
                            ? stats.pictures.at(stress::Picture::Merged)
                            : 0;
    std::printf(
        "  replies with the board record after the board first answered: %ld of %ld"
        " (%.1f %%)\n",
        merged, stats.replies,
        stats.replies > 0 ? 100.0 * static_cast<double>(merged) / stats.replies : 0.0);

    // Raw figures once the clients have gone, then at the defined rest (SettleHost).
    stress::ProcFigures left;
    double leftSeconds = 0;
    stress::WaitForBaseline(host, baseline, std::chrono::seconds(5), left, leftSeconds);
    PrintFigures("after the clients left (5 s):", left);
    const bool settled = stress::SettleHost(host.Port());
    stress::ProcFigures after;
    double settle = 0;
    const bool back =
        settled && stress::WaitForBaseline(host, baseline, std::chrono::seconds(o.baselineSeconds),
                                           after, settle);
    PrintFigures("at rest (after one settling client):", after);
    std::printf("  back to baseline: %s after %.2f s\n", back ? "yes" : "NO", settle);

    const bool stopped = stress::StopHost(host, o.host);

    const long expected = static_cast<long>(o.clients) * o.requests;
    bool ok = true;
    if (stats.failed > 0 || stats.replies != expected) {
        ok = false;
        std::printf("FAIL: %ld of %ld replies, %ld client(s) failed\n", stats.replies, expected,
                    stats.failed);
        for (const std::string& f : stats.failures) std::printf("  %s\n", f.c_str());
    }
    if (!back) {
        ok = false;
        std::printf("FAIL: threads %ld (baseline %ld), descriptors %ld (baseline %ld)\n",
                    after.threads, baseline.threads, after.fds, baseline.fds);
    }
    if (!stopped) {
        ok = false;
        std::printf("FAIL: the host did not stop cleanly\n");
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
