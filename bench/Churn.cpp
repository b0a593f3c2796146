// Churn: qxmp-host on the simulated display of scenarios/demo.json, and a long series of
// short sessions on loopback: connect, handshake, one network-information request (checked),
// disconnect. Each session's netcom SDK destroys the process-wide netcom service when it
// ends and the next one creates it again, so the service thread, its window and the MCU
// request chain come and go thousands of times. Checks: every cycle completes (no crash, no
// hang: per-run deadline), the host's threads and descriptors return to their baseline,
// and its resident memory at rest is flat (within 5 %) between an early sample, taken after
// a warm-up, and the end. Bounded: it stops by itself.
//
//   build/default/bench/bench_Churn [--cycles 5000] [--lanes 4] [--warmup 500]
//       [--sample-every 500] [--deadline-s 900] [--host PATH] [--scenario FILE] [--log FILE]
//       [--max-sessions 64] [--malloc-arena-max N] [--verbose-host]
// Exit status 0 when every check passed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "StressSupport.h"

namespace {

struct Options {
    int cycles = 5000;
    int lanes = 4;          // sessions at once
    int maxSessions = 64;   // the host's limit; sessions still being stopped count
    int warmup = 500;       // cycles before the early sample
    int sampleEvery = 500;  // cycles between samples at rest
    int requests = 1;       // network-information requests per cycle
    int deadlineSeconds = 900;
    double rssTolerance = 0.05;
    stress::HostOptions host{"/tmp/qx-churn-host.log"};
    // The host's own malloc settings by default (qxmp-host limits glibc's arenas itself);
    // --malloc-arena-max N runs it with MALLOC_ARENA_MAX=N instead (0: glibc's default,
    // up to 8 arenas per core).
    int mallocArenaMax = -1;
};

bool Parse(int argc, char** argv, Options& o) {
    stress::Arguments args("bench_Churn");
    args.Number("--cycles", o.cycles);
    args.Number("--lanes", o.lanes);
    args.Number("--warmup", o.warmup);
    args.Number("--sample-every", o.sampleEvery);
    args.Number("--requests", o.requests);
    args.Number("--deadline-s", o.deadlineSeconds);
    args.Number("--max-sessions", o.maxSessions);
    args.Number("--malloc-arena-max", o.mallocArenaMax);
    o.host.AddTo(args);
    return args.Parse(argc, argv) && o.cycles > 0 && o.lanes > 0 && o.warmup >= 0 &&
           o.warmup < o.cycles && o.sampleEvery > 0 && o.requests >= 0 && o.deadlineSeconds > 0;
}

struct Sample {
    int cycle;
    stress::ProcFigures figures;
    double settleSeconds;
    bool atBaseline;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) return 2;
    std::printf(
        "churn: %d cycles of connect / handshake / %d request(s) / disconnect, %d at once\n",
        o.cycles, o.requests, o.lanes);
    stress::PrintMachine();

    stress::HostProcess host;
    std::vector<std::string> environment;
    if (o.mallocArenaMax >= 0)
        environment.push_back("MALLOC_ARENA_MAX=" + std::to_string(o.mallocArenaMax));
    if (!stress::StartHost(host, o.host, o.maxSessions, "churn", environment)) return 1;
    std::printf("  host: pid %d, port %d, log %s, session limit %d, %s\n",
                static_cast<int>(host.Pid()), host.Port(), o.host.log.c_str(), o.maxSessions,
                o.mallocArenaMax < 0
                    ? "the host's own malloc settings"
                    : ("MALLOC_ARENA_MAX=" + std::to_string(o.mallocArenaMax)).c_str());
    const stress::ProcFigures fresh = stress::WaitForRest(host, std::chrono::seconds(5));
    std::printf("  fresh host: threads %ld, descriptors %ld, VmRSS %ld KiB\n", fresh.threads,
                fresh.fds, fresh.rssKb);

    stress::PoolStats stats;
    stress::ProcFigures baseline;  // at rest after the first cycle (the MCU link stays up)
    std::vector<Sample> samples;
    stress::ProcFigures peak;
    long peakAtRest = 0;  // threads right after the sessions of a batch ended, before settling
    int started = 0;
    int completed = 0;
    bool inTime = true;
    const auto start = stress::Clock::now();
    const auto deadline = start + std::chrono::seconds(o.deadlineSeconds);

    // Runs `count` cycles, `lanes` at a time; false on the deadline.
    auto runCycles = [&](int count) {
        stress::ClientPool pool(host.Port(), stats);
        const int target = started + count;
        pool.onClosed = [&](const stress::Client&) {
            ++completed;
            if (started < target && stress::Clock::now() < deadline && host.Alive()) {
                pool.Add(started++, o.requests);
            }
        };
        for (int i = 0; i < o.lanes && started < target; ++i) pool.Add(started++, o.requests);
        return pool.Run(deadline, [&] {
            const stress::ProcFigures now = host.Figures();
            if (now.threads > peak.threads) peak.threads = now.threads;
            if (now.fds > peak.fds) peak.fds = now.fds;
        });
    };
    // The host at rest: every session gone (threads and descriptors at the baseline).
    auto sampleAtRest = [&](int cycle) {
        Sample s{cycle, {}, 0, false};
        const stress::ProcFigures raw = host.Figures();
        s.atBaseline = stress::SettleHost(host.Port()) &&
                       stress::WaitForBaseline(host, baseline, std::chrono::seconds(30), s.figures,
                                               s.settleSeconds);
        if (raw.threads > peakAtRest) peakAtRest = raw.threads;
        samples.push_back(s);
        std::printf(
            "  after %5d cycles (%.0f s): threads %ld, descriptors %ld, VmRSS %ld KiB "
            "(anonymous %ld, files %ld)%s\n",
            cycle, stress::SecondsSince(start), s.figures.threads, s.figures.fds, s.figures.rssKb,
            s.figures.anonKb, s.figures.fileKb, s.atBaseline ? "" : "  NOT AT BASELINE");
        std::fflush(stdout);
        return s.atBaseline;
    };

    // The baseline: the host at rest after its first session and a settling client (the
    // MCU link then stays up for the life of the process, by design; see SettleHost).
    inTime = runCycles(1);
    if (!stress::SettleHost(host.Port())) {
        std::fprintf(stderr, "churn: the settling client never saw the board's network\n");
        return 1;
    }
    baseline = stress::WaitForRest(host, std::chrono::seconds(15));
    std::printf("  baseline (after the first cycle, at rest): threads %ld, descriptors %ld\n",
                baseline.threads, baseline.fds);
    bool allAtBaseline = true;
    int done = 1;
    while (inTime && done < o.cycles && host.Alive()) {
        int next = o.warmup > done ? o.warmup : ((done / o.sampleEvery) + 1) * o.sampleEvery;
        if (next > o.cycles) next = o.cycles;
        inTime = runCycles(next - done);
        done = next;
        allAtBaseline = sampleAtRest(done) && allAtBaseline;
    }
    const double seconds = stress::SecondsSince(start);
    std::printf("  run: %d cycles in %.1f s, %.0f cycles/s, %ld replies checked\n", completed,
                seconds, completed / seconds, stats.replies);
    std::printf(
        "  peak while churning: threads %ld, descriptors %ld; threads right after a "
        "batch, before settling: at most %ld\n",
        peak.threads, peak.fds, peakAtRest);
    for (const auto& p : stats.pictures)
        std::printf("  replies showing %s: %ld\n", stress::PictureName(p.first), p.second);

    const Sample* early = nullptr;
    for (const Sample& s : samples) {
        if (s.cycle >= o.warmup) {
            early = &s;
            break;
        }
    }
    const Sample* last = samples.empty() ? nullptr : &samples.back();
    double growth = 0;
    if (early != nullptr && last != nullptr && early->figures.rssKb > 0) {
        growth = static_cast<double>(last->figures.rssKb - early->figures.rssKb) /
                 static_cast<double>(early->figures.rssKb);
        std::printf("  VmRSS at rest: %ld KiB after %d cycles, %ld KiB after %d: %+.1f %%\n",
                    early->figures.rssKb, early->cycle, last->figures.rssKb, last->cycle,
                    growth * 100.0);
    }

    const bool stopped = stress::StopHost(host, o.host);

    bool ok = true;
    const long expectedReplies = static_cast<long>(o.cycles) * o.requests;
    if (!inTime || completed != o.cycles || stats.failed > 0 || stats.replies != expectedReplies) {
        ok = false;
        std::printf("FAIL: %d of %d cycles completed, %ld failed, %ld of %ld replies%s\n",
                    completed, o.cycles, stats.failed, stats.replies, expectedReplies,
                    inTime ? "" : " (deadline reached)");
        for (const std::string& f : stats.failures) std::printf("  %s\n", f.c_str());
    }
    if (!allAtBaseline) {
        ok = false;
        std::printf(
            "FAIL: the host did not return to its baseline of %ld threads and %ld "
            "descriptors at every sample\n",
            baseline.threads, baseline.fds);
    }
    if (early == nullptr || last == nullptr || growth > o.rssTolerance ||
        growth < -o.rssTolerance) {
        ok = false;
        std::printf("FAIL: resident memory not flat within %.0f %%\n", o.rssTolerance * 100.0);
    }
    if (!stopped) {
        ok = false;
        std::printf("FAIL: the host did not stop cleanly\n");
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
