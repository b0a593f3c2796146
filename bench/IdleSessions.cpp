// What idle sessions cost: N sessions (default 500) on accepted loopback sockets, each
// started and with its handshake done, then left alone for a window (default 30 s). In the
// window: the process's CPU time (every thread: session threads waiting on their sockets, SDK
// workers with their enumeration every 1500 ms, the netcom service and MCU threads), and how
// much of it the adapter enumerations take, counted and costed in the same run:
//   - simulated network (scenarios/demo.json's adapters): enumerations counted exactly with
//     the simulation's call counter (calls per enumeration calibrated first);
//   - the machine's own network: counted as N x window / 1500 ms (an upper bound: each
//     worker waits 1500 ms after its enumeration ends);
//   the cost of one enumeration is the thread CPU time of NetworkUtils::GetNetworks (the
//   call each worker makes), timed on this thread right after the window while the sessions
//   still run.
// Memory: VmRSS after the window minus VmRSS before the first session, over N. After the
// window, on 20 of the sessions: how long a queued release (CloseService) waits for the idle
// session thread (release_wait_*), and how long Stop takes (stop_*).
//
// One system per process (platform::UseSystem): run one of the two benchmarks at a time,
//   bench_IdleSessions --benchmark_filter=Simulated
//   bench_IdleSessions --benchmark_filter=LinuxNetwork/sessions:500
// Arguments: sessions, window seconds (50 sessions for 5 s is a quick check of the set-up).
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>

#include <thread>

#include "SessionBench.h"
#include "netinfo/NetworkUtils.h"

namespace {

using namespace sessionbench;
using platform::net::NetCall;
using platform::sim::SimNetwork;

constexpr double kRefreshPeriodSeconds = 1.5;
constexpr int kCostedEnumerations = 2000;

double CpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double WallSeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// A number from /proc/self/status ("VmRSS:", "Threads:").
long StatusValue(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, length, key) == 0) return std::atol(line.c_str() + length);
    }
    return -1;
}

long OpenDescriptors() {
    long n = 0;
    for (int fd = 0; fd < 65536; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

double EnumerationSeconds() {
    const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kCostedEnumerations; ++i) {
        NetworkInfoList list;
        NetworkUtils::GetNetworks(list, nullptr, nullptr);
        benchmark::DoNotOptimize(list);
    }
    return (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / kCostedEnumerations;
}

void RunIdle(benchmark::State& state, bool simulated) {
    const int sessions = static_cast<int>(state.range(0));
    const double window = static_cast<double>(state.range(1));
    SetUpLogging("bench_IdleSessions");
    SetInfoLogging(true);
    std::unique_ptr<DemoWorld> world;
    if (simulated) {
        world = std::make_unique<DemoWorld>();
    } else if (!platform::UseSystem(platform::SystemKind::Linux)) {
        state.SkipWithError("this process already uses the other system");
        for (auto _ : state) {
        }
        return;
    }

    // Calls of the counted seam function per enumeration, before any other thread uses it.
    int callsPerEnumeration = 0;
    if (simulated) {
        const int before = SimNetwork::CallCount(NetCall::GetAdaptersAddresses);
        NetworkInfoList list;
        NetworkUtils::GetNetworks(list, nullptr, nullptr);
        callsPerEnumeration = SimNetwork::CallCount(NetCall::GetAdaptersAddresses) - before;
        if (callsPerEnumeration <= 0) {
            state.SkipWithError("enumeration does not call GetAdaptersAddresses");
            return;
        }
    }

    for (auto _ : state) {
        Listener listener;
        BenchHost host;
        const long rssBefore = StatusValue("VmRSS:");
        const long threadsBefore = StatusValue("Threads:");
        const long fdsBefore = OpenDescriptors();

        std::vector<std::unique_ptr<LiveSession>> live;
        live.reserve(static_cast<std::size_t>(sessions));
        for (int i = 0; i < sessions; ++i)
            live.push_back(std::make_unique<LiveSession>(listener, host));
        // Past the 3000 ms handshake limit, so a session whose handshake failed is gone by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        if (host.SessionEnded()) {
            state.SkipWithError("sessions ended before the window");
            return;
        }

        std::fprintf(stderr, "pid %d: window of %.0f s starts\n", static_cast<int>(getpid()),
                     window);
        const double load1Start = LoadAverage1();
        const int callsStart = simulated ? SimNetwork::CallCount(NetCall::GetAdaptersAddresses) : 0;
        const double wallStart = WallSeconds();
        const double cpuStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
        const double wall = WallSeconds() - wallStart;
        const int calls =
            simulated ? SimNetwork::CallCount(NetCall::GetAdaptersAddresses) - callsStart : 0;
        const long rssAfter = StatusValue("VmRSS:");
        const long threadsAfter = StatusValue("Threads:");
        const long fdsAfter = OpenDescriptors();
        const double load1End = LoadAverage1();
        std::fprintf(stderr, "pid %d: window ends\n", static_cast<int>(getpid()));

        const double perEnumeration = EnumerationSeconds();
        const double enumerations = simulated ? static_cast<double>(calls) / callsPerEnumeration
                                              : sessions * wall / kRefreshPeriodSeconds;
        const double enumerationCpu = enumerations * perEnumeration;
        const bool ended = host.SessionEnded();

        state.SetIterationTime(wall);
        state.counters["sessions"] = sessions;
        state.counters["window_s"] = wall;
        state.counters["cpu_pct_core"] = 100.0 * cpu / wall;
        state.counters["enum_per_s"] = enumerations / wall;
        state.counters["enum_us"] = perEnumeration * 1e6;
        state.counters["enum_pct_core"] = 100.0 * enumerationCpu / wall;
        state.counters["beyond_enum_pct_core"] = 100.0 * (cpu - enumerationCpu) / wall;
        state.counters["rss_kib_per_session"] =
            static_cast<double>(rssAfter - rssBefore) / sessions;
        state.counters["threads_added"] = static_cast<double>(threadsAfter - threadsBefore);
        state.counters["fds_added"] = static_cast<double>(fdsAfter - fdsBefore);
        state.counters["load1"] = (load1Start + load1End) / 2;
        if (ended) state.SkipWithError("sessions ended during the window");

        // How long a queued release waits for an idle session's thread, and how long Stop
        // takes on one, on a few sessions each.
        Samples releaseWait, stopTime;
        constexpr int kTimed = 20;
        for (int i = 0; i < kTimed && i < sessions; ++i) {
            const int before = host.releases.load();
            const long long start = NowNs();
            live[static_cast<std::size_t>(i)]->session->CloseService(99);  // a no-op release
            while (host.releases.load() == before) std::this_thread::yield();
            releaseWait.Add(host.lastReleaseNs.load() - start);
        }
        for (int i = 0; i < kTimed && i < sessions; ++i) {
            const long long start = NowNs();
            live[static_cast<std::size_t>(i)]->session->Stop();
            stopTime.Add(NowNs() - start);
        }
        releaseWait.Report(state, "release_wait");
        stopTime.Report(state, "stop");

        // Stops in parallel batches, so tearing 500 sessions down does not take 500 waits.
        std::vector<std::thread> stoppers;
        const std::size_t batch = 50;
        for (std::size_t first = 0; first < live.size(); first += batch) {
            stoppers.emplace_back([&live, first, batch] {
                for (std::size_t i = first; i < std::min(live.size(), first + batch); ++i)
                    live[i].reset();
            });
        }
        for (auto& t : stoppers) t.join();
    }
}

// The floor of the session loop's cadence: N threads of no library code, each waiting in
// poll() for 25 ms at a time on a connected loopback socket and an eventfd (what a session
// thread waits on), for the same window. Third argument: the threads' timer slack in
// microseconds (0: the system's default, 50 us), to see whether coalescing the wake-ups helps.
void BM_IdlePollFloor(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const double window = static_cast<double>(state.range(1));
    const long slackNs = static_cast<long>(state.range(2)) * 1000;
    for (auto _ : state) {
        Listener listener;
        std::vector<LoopbackPair> pairs;
        std::vector<int> wakes;
        for (int i = 0; i < threads; ++i) {
            pairs.push_back(listener.Pair());
            wakes.push_back(eventfd(0, EFD_NONBLOCK));
        }
        std::atomic<bool> running{true};
        std::atomic<long> passes{0};
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                if (slackNs > 0) prctl(PR_SET_TIMERSLACK, slackNs, 0, 0, 0);
                long mine = 0;
                while (running.load(std::memory_order_relaxed)) {
                    pollfd set[2] = {{pairs[i].hostFd, POLLIN, 0}, {wakes[i], POLLIN, 0}};
                    poll(set, 2, 25);
                    ++mine;
                }
                passes.fetch_add(mine);
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double load1Start = LoadAverage1();
        const double wallStart = WallSeconds();
        const double cpuStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const long passesStart = 0;
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
        const double wall = WallSeconds() - wallStart;
        running.store(false);
        for (auto& t : pool) t.join();
        (void)passesStart;
        state.SetIterationTime(wall);
        state.counters["threads"] = threads;
        state.counters["cpu_pct_core"] = 100.0 * cpu / wall;
        state.counters["us_per_pass"] = cpu * 1e6 / (threads * wall * 40.0);
        state.counters["passes_per_s_per_thread"] =
            static_cast<double>(passes.load()) / (threads * (wall + 1.0));
        state.counters["load1"] = (load1Start + LoadAverage1()) / 2;
        for (auto& p : pairs) {
            close(p.hostFd);
            close(p.clientFd);
        }
        for (int w : wakes) close(w);
    }
}

void BM_IdleSessions_Simulated(benchmark::State& state) {
    RunIdle(state, true);
}
void BM_IdleSessions_LinuxNetwork(benchmark::State& state) {
    RunIdle(state, false);
}

BENCHMARK(BM_IdlePollFloor)
    ->ArgNames({"threads", "window_s", "slack_us"})
    ->Args({500, 30, 0})
    ->Args({500, 10, 0})
    ->Args({500, 10, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleSessions_Simulated)
    ->ArgNames({"sessions", "window_s"})
    ->Args({50, 5})
    ->Args({500, 30})
    ->Args({2000, 30})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleSessions_LinuxNetwork)
    ->ArgNames({"sessions", "window_s"})
    ->Args({50, 5})
    ->Args({500, 30})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
