// Soak: qxmp-host on the simulated display of scenarios/demo.json, its log at the default
// level, under churn and steady use for a set time: --churn clients that connect, answer the
// handshake, ask once and leave, over and over, beside --steady clients that stay and ask
// every 100 ms. Every reply is checked. Once a sample period (--sample-s), and at the end:
// replies, replies without the board record, the board's request chains and requests (the
// netcom service's reports of them in the log: each check of the board, and each answer or
// timeout of an address, state, type, SSID or MAC-list request), queue failures
// ("PostThreadMessageW failed" lines), resident memory, log bytes.
//
// Checks: every reply carries the board record (the run starts once the board has
// answered); no queue failure; at most one board chain per refresh period (1500 ms) over
// the run; resident memory flat within 5 % from the first minute (the sample at or after
// 60 s) to the end; no client failed. Bounded: it stops by itself.
//
//   build/default/bench/bench_Soak [--seconds 600] [--churn 8] [--steady 10] [--sample-s 30]
//       [--max-per-address 64] [--host PATH] [--scenario FILE] [--log FILE] [--server-cpus LIST]
// Exit status 0 when every check passed.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "StressSupport.h"

namespace {

struct Options {
    int seconds = 600;
    int churn = 8;
    int steady = 10;
    int sampleSeconds = 30;
    int maxPerAddress = 64;
    int warmSeconds = 60;  // resident memory is compared from the first sample after this
    double rssTolerance = 0.05;
    double refreshSeconds = 1.5;
    stress::HostOptions host{"/tmp/qx-soak-host.log"};
};

bool Parse(int argc, char** argv, Options& o) {
    stress::Arguments args("bench_Soak");
    args.Number("--seconds", o.seconds);
    args.Number("--churn", o.churn);
    args.Number("--steady", o.steady);
    args.Number("--sample-s", o.sampleSeconds);
    args.Number("--max-per-address", o.maxPerAddress);
    o.host.AddTo(args);
    return args.Parse(argc, argv) && o.seconds > 0 && o.churn >= 0 && o.steady >= 0 &&
           o.sampleSeconds > 0 && o.maxPerAddress > 0;
}

// What the host's log says, read as it grows.
struct LogCounts {
    long chains = 0;         // checks of the board reported (each chain begins with one)
    long boardRequests = 0;  // requests reported: answered or timed out
    long queueFailures = 0;  // "PostThreadMessageW failed"
    long startUps = 0;       // "McuStartup: Start up"
    long warnings = 0;       // glog W/E/F lines
};

class LogReader {
public:
    explicit LogReader(std::string path) : path_(std::move(path)) {}

    // Reads what was added since the last call; false when the file cannot be read.
    bool Update(LogCounts& counts) {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return false;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) {
                // A line still being written: read it again whole next time.
                break;
            }
            offset_ += line.size() + 1;
            Count(line, counts);
        }
        return true;
    }

    long long Bytes() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }

private:
    static bool Has(const std::string& line, const char* text) {
        return line.find(text) != std::string::npos;
    }

    static void Count(const std::string& line, LogCounts& c) {
        if (!line.empty() && (line[0] == 'W' || line[0] == 'E' || line[0] == 'F')) ++c.warnings;
        if (Has(line, "PostThreadMessageW failed")) ++c.queueFailures;
        if (Has(line, "McuStartup: Start up")) ++c.startUps;
        if (Has(line, "PfnFTypeNotifyCB:")) {
            ++c.chains;
            ++c.boardRequests;
            return;
        }
        for (const char* report :
             {"McuRequestIpCB", "McuRequestNetworkStateCB", "McuRequestNetworkTypeCB",
              "McuRequestSsidCB", "McuRequestMacCB"}) {
            // The report's own line, not its follow-ups ("ip not change, ignore").
            const std::string head = std::string(report) + ": " + report;
            if (Has(line, head.c_str())) {
                ++c.boardRequests;
                return;
            }
        }
    }

    std::string path_;
    std::size_t offset_ = 0;
};

struct Sample {
    double t;
    long replies;
    long withoutBoard;
    long rssKb;
    long threads;
    long fds;
    LogCounts log;
    long long logBytes;
};

long WithoutBoard(const stress::PoolStats& s) {
    long n = 0;
    for (const auto& p : s.pictures)
        if (p.first != stress::Picture::Merged) n += p.second;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) return 2;
    o.host.verbose = true;  // the log at its default level: its size is one of the figures
    std::printf(
        "soak: %d s, %d churning clients (connect, handshake, one request, leave), %d steady "
        "clients (a request every 100 ms)\n",
        o.seconds, o.churn, o.steady);
    stress::PrintMachine();

    std::remove(o.host.log.c_str());
    stress::HostProcess host;
    // The host's per-address limits as given; every client comes from 127.0.0.1.
    if (!stress::StartHost(host, o.host, o.maxPerAddress, "soak")) return 1;
    std::printf("  host: pid %d, port %d, log %s, --max-per-address %d\n",
                static_cast<int>(host.Pid()), host.Port(), o.host.log.c_str(), o.maxPerAddress);
    if (!stress::SettleHost(host.Port())) {
        std::fprintf(stderr, "soak: the settling client never saw the board's network\n");
        return 1;
    }

    stress::PoolStats churnStats;
    stress::PoolStats steadyStats;
    LogReader reader(o.host.log);
    LogCounts before;
    reader.Update(before);  // the start-up and the settling client: not the soak's
    const auto start = stress::Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    const auto deadline = end + std::chrono::seconds(30);

    // Steady clients: enough requests to last the run, on a thread of their own.
    const int steadyRequests = o.seconds * 10;
    bool steadyInTime = true;
    std::thread steadyThread([&] {
        stress::ClientPool pool(host.Port(), steadyStats);
        for (int i = 0; i < o.steady; ++i)
            pool.Add(1000000 + i, steadyRequests, std::chrono::milliseconds(100));
        steadyInTime = pool.Run(deadline);
    });

    std::vector<Sample> samples;
    LogCounts counts = before;
    auto takeSample = [&](double t) {
        reader.Update(counts);
        const stress::ProcFigures f = host.Figures();
        LogCounts delta;
        delta.chains = counts.chains - before.chains;
        delta.boardRequests = counts.boardRequests - before.boardRequests;
        delta.queueFailures = counts.queueFailures - before.queueFailures;
        delta.startUps = counts.startUps - before.startUps;
        delta.warnings = counts.warnings - before.warnings;
        // The steady pool's figures are read from another thread; only for the progress line.
        samples.push_back(Sample{t, churnStats.replies, WithoutBoard(churnStats), f.rssKb,
                                 f.threads, f.fds, delta, reader.Bytes()});
        const Sample& s = samples.back();
        std::printf(
            "  %5.0f s: churn replies %ld (%ld without the board), VmRSS %ld KiB, threads %ld, "
            "descriptors %ld, chains %ld, board requests %ld, queue failures %ld, start-ups %ld, "
            "log %.1f MB\n",
            s.t, s.replies, s.withoutBoard, s.rssKb, s.threads, s.fds, s.log.chains,
            s.log.boardRequests, s.log.queueFailures, s.log.startUps,
            static_cast<double>(s.logBytes) / 1e6);
        std::fflush(stdout);
    };

    long started = 0;
    bool churnInTime = true;
    {
        stress::ClientPool pool(host.Port(), churnStats);
        pool.onClosed = [&](const stress::Client&) {
            if (stress::Clock::now() < end && host.Alive())
                pool.Add(static_cast<int>(started++), 1);
        };
        for (int i = 0; i < o.churn; ++i) pool.Add(static_cast<int>(started++), 1);
        auto nextSample = start + std::chrono::seconds(o.sampleSeconds);
        churnInTime = pool.Run(deadline, [&] {
            const auto now = stress::Clock::now();
            if (now >= nextSample && now < end) {
                takeSample(stress::SecondsSince(start));
                nextSample += std::chrono::seconds(o.sampleSeconds);
            }
        });
    }
    steadyThread.join();
    // Resident memory is compared between samples taken while the clients were there.
    const std::size_t inRun = samples.size();
    const double seconds = stress::SecondsSince(start);
    takeSample(seconds);
    const stress::ProcFigures atEnd = host.Figures();
    const bool alive = host.Alive();
    const bool stopped = stress::StopHost(host, o.host);

    const Sample& last = samples.back();
    const long replies = churnStats.replies + steadyStats.replies;
    const long withoutBoard = WithoutBoard(churnStats) + WithoutBoard(steadyStats);
    const double period = o.refreshSeconds;
    const double chainsPerPeriod = static_cast<double>(last.log.chains) * period / seconds;
    std::printf("result over %.1f s:\n", seconds);
    std::printf("  sessions: %ld churning, %d steady\n", started, o.steady);
    std::printf("  replies: %ld (churn %ld, steady %ld), %.0f per second\n", replies,
                churnStats.replies, steadyStats.replies, static_cast<double>(replies) / seconds);
    std::printf("  replies without the board record: %ld\n", withoutBoard);
    std::printf("  client failures: %ld churn, %ld steady\n", churnStats.failed,
                steadyStats.failed);
    for (const std::string& f : churnStats.failures) std::printf("    %s\n", f.c_str());
    for (const std::string& f : steadyStats.failures) std::printf("    %s\n", f.c_str());
    std::printf(
        "  board: %ld chains (%.2f per %.1f s refresh period), %ld requests (%.2f per second), "
        "%ld start-ups\n",
        last.log.chains, chainsPerPeriod, period, last.log.boardRequests,
        static_cast<double>(last.log.boardRequests) / seconds, last.log.startUps);
    std::printf("  queue failures (PostThreadMessageW failed): %ld\n", last.log.queueFailures);
    std::printf("  log: %.1f MB (%.2f MB a minute), %ld warning or error lines\n",
                static_cast<double>(last.logBytes) / 1e6,
                static_cast<double>(last.logBytes) / 1e6 * 60.0 / seconds, last.log.warnings);

    const Sample* early = nullptr;
    for (std::size_t i = 0; i < inRun; ++i) {
        if (samples[i].t >= o.warmSeconds) {
            early = &samples[i];
            break;
        }
    }
    const Sample* late = inRun > 0 ? &samples[inRun - 1] : nullptr;
    double growth = 0;
    long peakKb = 0;
    for (std::size_t i = 0; i < inRun; ++i) peakKb = std::max(peakKb, samples[i].rssKb);
    if (early != nullptr && late != nullptr && early->rssKb > 0) {
        growth =
            static_cast<double>(late->rssKb - early->rssKb) / static_cast<double>(early->rssKb);
        std::printf(
            "  VmRSS under load: %ld KiB at %.0f s, %ld KiB at %.0f s: %+.1f %% (peak %ld KiB); "
            "%ld KiB once the clients had gone\n",
            early->rssKb, early->t, late->rssKb, late->t, growth * 100.0, peakKb, atEnd.rssKb);
    }

    bool ok = alive && stopped && churnInTime && steadyInTime;
    if (!alive || !stopped) std::printf("FAIL: the host did not live through the soak cleanly\n");
    if (withoutBoard > 0) {
        ok = false;
        std::printf("FAIL: %ld replies without the board record\n", withoutBoard);
    }
    if (churnStats.failed > 0 || steadyStats.failed > 0 || !churnInTime || !steadyInTime) {
        ok = false;
        std::printf("FAIL: clients failed or did not finish in time\n");
    }
    if (last.log.queueFailures > 0) {
        ok = false;
        std::printf("FAIL: %ld queue failures\n", last.log.queueFailures);
    }
    if (chainsPerPeriod > 1.0) {
        ok = false;
        std::printf("FAIL: more than one board chain per refresh period\n");
    }
    if (early == nullptr || growth > o.rssTolerance || growth < -o.rssTolerance) {
        ok = false;
        std::printf("FAIL: resident memory not flat within %.0f %% after %d s\n",
                    o.rssTolerance * 100.0, o.warmSeconds);
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
