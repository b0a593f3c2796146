// Load: qxmp-host on the simulated display of scenarios/demo.json, and many concurrent
// clients on loopback, each doing the handshake and then network-information requests one
// after the other. Every reply must arrive and be correct (echo, result 1, the demo's
// networks); after the clients have disconnected, the host's thread count and open
// descriptors must return to their baseline within a deadline. Bounded: it stops by itself.
//
// The clients are driven by several threads (--threads; by default as many as the CPUs the
// driver may run on, at least 4), so the driver is not what limits the figure; it prints its
// threads' CPU and warns when one of them, or all together, were above 80 %. --floor runs the same
// load against the floor server instead (bench_LoadFloor: a thread per connection, blocking reads
// and writes, pre-encoded replies); --compare runs the host and the floor in turn (--rounds pairs)
// in one run and prints the host's replies per second over the floor's. With the floor in the run,
// every request carries the same echo (the floor's reply is pre-encoded), for both servers.
// --server-cpus pins the server (host or floor) to the given CPUs, e.g. 0,1; run the driver
// elsewhere (taskset -c 2-9).
//
//   build/default/bench/bench_Load [--clients 200] [--requests 500] [--threads N]
//       [--deadline-s 300] [--floor | --compare [--rounds 2]] [--server-cpus LIST]
//       [--host PATH] [--floor-binary PATH] [--scenario FILE] [--log FILE] [--verbose-host]
//       [--host-args "ARGS"]
// Exit status 0 when every check passed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "StressSupport.h"

namespace {

struct Options {
    int clients = 200;
    int requests = 500;
    int threads = 0;  // 0: as many as the CPUs the driver may use, at least 4
    int deadlineSeconds = 300;
    int baselineSeconds = 30;
    bool floor = false;
    bool compare = false;
    int rounds = 2;
    std::string floorBinary = stress::DefaultFloorBinary();
    stress::HostOptions host{"/tmp/qx-load-host.log"};
};

bool Parse(int argc, char** argv, Options& o) {
    stress::Arguments args("bench_Load");
    args.Number("--clients", o.clients);
    args.Number("--requests", o.requests);
    args.Number("--threads", o.threads);
    args.Number("--deadline-s", o.deadlineSeconds);
    args.Flag("--floor", o.floor);
    args.Flag("--compare", o.compare);
    args.Number("--rounds", o.rounds);
    args.Text("--floor-binary", o.floorBinary);
    o.host.AddTo(args);
    return args.Parse(argc, argv) && o.clients > 0 && o.requests >= 0 && o.threads >= 0 &&
           o.deadlineSeconds > 0 && o.rounds > 0 && !(o.floor && o.compare);
}

void PrintFigures(const char* label, const stress::ProcFigures& f) {
    std::printf("  %-38s threads %ld, descriptors %ld, VmRSS %ld KiB\n", label, f.threads, f.fds,
                f.rssKb);
}

struct Phase {
    bool ok = false;
    double repliesPerSecond = 0;
    double steadyRepliesPerSecond = 0;
    bool driverBusy = false;  // the driver may have limited the figure
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One server, started, loaded, checked and stopped.
Phase RunPhase(const Options& o, bool floor, bool fixedEcho) {
    Phase result;
    stress::HostOptions server = o.host;
    if (floor) {
        server.binary = o.floorBinary;
        server.log = o.host.log + ".floor";
    }
    const char* name = floor ? "floor" : "host";
    std::printf("%s: %s%s%s\n", name, server.binary.c_str(),
                server.cpus.empty() ? "" : ", on CPUs ", server.cpus.c_str());

    stress::HostProcess host;
    if (!stress::StartHost(host, server, o.clients + 16, "load")) return result;
    std::printf("  %s: pid %d, port %d, log %s\n", name, static_cast<int>(host.Pid()), host.Port(),
                server.log.c_str());
    const stress::ProcFigures fresh = stress::WaitForRest(host, std::chrono::seconds(5));
    PrintFigures("fresh:", fresh);

    // Warm-up: one client until the board's network shows up. The MCU link it starts stays
    // up for the life of the process (by design), so the baseline is taken after it, at the
    // rest that SettleHost defines.
    if (!stress::SettleHost(host.Port(), std::chrono::seconds(40), fixedEcho)) {
        std::fprintf(stderr, "load: the warm-up client never saw the board's network\n");
        return result;
    }
    const stress::ProcFigures baseline = stress::WaitForRest(host, std::chrono::seconds(15));
    PrintFigures("baseline (after warm-up):", baseline);

    stress::PoolStats stats;
    stress::ProcFigures peak;
    double serverCpuBefore = 0;
    const auto connecting = stress::Clock::now();
    stress::Clock::time_point start;
    double driverCpu = 0;
    std::vector<double> driverThreadCpu;
    const bool inTime = stress::RunPools(
        host.Port(), o.clients, o.requests, o.threads, fixedEcho,
        connecting + std::chrono::seconds(o.deadlineSeconds),
        [&] {
            const stress::ProcFigures now = host.Figures();
            if (now.threads > peak.threads) peak.threads = now.threads;
            if (now.fds > peak.fds) peak.fds = now.fds;
            if (now.rssKb > peak.rssKb) peak.rssKb = now.rssKb;
        },
        stats, driverCpu, start, [&] { serverCpuBefore = stress::ProcCpuSeconds(host.Pid()); },
        &driverThreadCpu);
    const double seconds = stress::SecondsSince(start);
    const double serverCpu = stress::ProcCpuSeconds(host.Pid()) - serverCpuBefore;
    result.repliesPerSecond = static_cast<double>(stats.replies) / seconds;
    std::printf("  clients connected and handshaken in %.2f s\n",
                std::chrono::duration<double>(start - connecting).count());
    std::printf("  run: %.2f s, %ld replies, %.0f replies/s%s\n", seconds, stats.replies,
                result.repliesPerSecond, inTime ? "" : " (deadline reached)");
    double steadySeconds = 0;
    result.steadyRepliesPerSecond = stress::SteadyRepliesPerSecond(stats, steadySeconds);
    std::printf("  steady (every client under way): %.0f replies/s over %.2f s\n",
                result.steadyRepliesPerSecond, steadySeconds);
    std::printf("  %s CPU: %.2f cores busy, %.1f us per reply\n", name, serverCpu / seconds,
                stats.replies > 0 ? serverCpu * 1e6 / static_cast<double>(stats.replies) : 0.0);
    result.driverBusy = !stress::ReportDriverCpu(driverThreadCpu, seconds);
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
    const bool settled = stress::SettleHost(host.Port(), std::chrono::seconds(40), fixedEcho);
    stress::ProcFigures after;
    double settle = 0;
    const bool back =
        settled && stress::WaitForBaseline(host, baseline, std::chrono::seconds(o.baselineSeconds),
                                           after, settle);
    PrintFigures("at rest (after one settling client):", after);
    std::printf("  back to baseline: %s after %.2f s\n", back ? "yes" : "NO", settle);

    const bool stopped = stress::StopHost(host, server);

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
        std::printf("FAIL: the %s did not stop cleanly\n", name);
    }
    result.ok = ok;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) return 2;
    if (o.threads == 0) o.threads = std::max(4, stress::AvailableCpus());
    std::printf(
        "load: %d clients x (handshake + %d network-information requests), %d driver "
        "threads\n",
        o.clients, o.requests, o.threads);
    stress::PrintMachine();

    bool ok = true;
    if (!o.compare) {
        ok = RunPhase(o, o.floor, o.floor).ok;
    } else {
        // The steady rate is the one compared: each of the host's sessions sets up its netcom
        // SDK before it serves (the floor only starts a thread), so its clients get under way
        // later, which says nothing about how fast it serves them.
        std::vector<double> ratios, wholeRunRatios;
        int busyPhases = 0;
        for (int round = 1; round <= o.rounds; ++round) {
            std::printf("== round %d of %d\n", round, o.rounds);
            const Phase host = RunPhase(o, false, true);
            const Phase floor = RunPhase(o, true, true);
            ok = ok && host.ok && floor.ok;
            busyPhases += (host.driverBusy ? 1 : 0) + (floor.driverBusy ? 1 : 0);
            if (floor.steadyRepliesPerSecond > 0 && floor.repliesPerSecond > 0) {
                ratios.push_back(host.steadyRepliesPerSecond / floor.steadyRepliesPerSecond);
                wholeRunRatios.push_back(host.repliesPerSecond / floor.repliesPerSecond);
                std::printf(
                    "  round %d: steady host %.0f, floor %.0f replies/s: %.3fx (whole "
                    "runs %.3fx)\n",
                    round, host.steadyRepliesPerSecond, floor.steadyRepliesPerSecond, ratios.back(),
                    wholeRunRatios.back());
            }
        }
        std::printf("host over floor, steady replies per second:");
        for (double r : ratios) std::printf(" %.3f", r);
        std::printf(" (median %.3f)\nhost over floor, whole runs:", Median(ratios));
        for (double r : wholeRunRatios) std::printf(" %.3f", r);
        std::printf(" (median %.3f)\n", Median(wholeRunRatios));
        if (busyPhases > 0)
            std::printf("WARNING: the driver was above %.0f %% in %d phase(s)\n",
                        100.0 * stress::kDriverBusyLimit, busyPhases);
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
