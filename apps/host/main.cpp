// qxmp-host: a host process that embeds the library the way a display's system software
// does. Listens on TCP, runs one session per connection, and answers the mobile clients'
// requests; with --simulate it runs on a simulated system described by a scenario file.
#include <glog/logging.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "airplay/QXMediaAirPlayServer.h"
#include "common/HostPort.h"
#include "common/QXAppDefaults.h"
#ifndef QX_NO_DISCOVERY
#include "host/Announcer.h"
#endif
#include "host/HostConfig.h"
#include "host/HostLog.h"
#include "host/HostServer.h"
#include "host/LogWriter.h"
#include "host/MallocArenas.h"
#include "host/Metrics.h"
#include "host/ServiceNotifier.h"
#include "netinfo/NetcomLog.h"
#include "netinfo/QXNetcomSDK.h"
#include "platform/Scenario.h"
#include "platform/System.h"
#include "platform/TextUtil.h"
#include "platform/ThreadLaunch.h"
#include "session/QXLog.h"
#include "session/QXLogSink.h"
#include "session/QXSingleton.h"

namespace {

const char* kUsage = R"(usage: qxmp-host [options]

Serves mobile clients of the display: one session per TCP connection, handshake, routing of
the protocol messages, and the display's network information.

Options:
  --config FILE          read options from FILE first: each "name = value" line means
                         "--name value", a flag stands alone ("quiet"); the command line
                         wins (the service uses /etc/qxmp-host/qxmp-host.conf)
  --listen ADDR:PORT     address and port to listen on (default 0.0.0.0:18851: every
                         interface; use 127.0.0.1:PORT for local use, port 0 for any free port)
  --max-sessions N       most concurrent sessions (default 64); a connection over the limit
                         is closed at once
  --max-per-address N    most concurrent sessions from one client address (default 16)
  --max-handshaking-per-address N
                         most connections from one address that have not answered the
                         handshake yet (default 4)
  --max-handshaking N    most connections of all addresses that have not answered the
                         handshake yet (default: half of --max-sessions)
  --memory-budget MIB    most memory all connections together may hold for output that
                         waits and for input buffers, beyond a small share each (default 64)
  --metrics ADDR:PORT    serve metrics in the Prometheus text format at
                         http://ADDR:PORT/metrics (default: off; 127.0.0.1:PORT for the
                         machine itself only)
  --simulate SCENARIO    run on a simulated system (adapters, MCU, plug/unplug events)
                         described by the JSON file SCENARIO (docs/scenario.md)
  --name TEXT            first handshake text (default qxmp-host), and the name the host
                         is announced with on the local network (default: the host name)
  --no-announce          do not announce the host on the local network (DNS-SD over mDNS,
                         service type _qxmp._tcp, through avahi-daemon)
  -v, --verbose N        glog verbosity (0 default; 1 more detail)
  --quiet                only warnings and errors
  --log-burst N          lines one session may log at once before its rate limit holds
                         (default 50)
  --log-rate N           lines a second one session may log after its burst (default 5;
                         0: no limit); one line says how many were held back
  --log-budget BYTES     bytes a second of log lines for the whole host (default 262144;
                         0: no limit)
  --help, --version

The host prints "listening on ADDR:PORT" once it accepts connections (and "metrics on
http://ADDR:PORT/metrics" with --metrics). SIGINT or SIGTERM stops every session and exits
0. SIGHUP reads the configuration file again and applies the session limits, -v and
--quiet; other changes need a restart. Under systemd the host reports when it is ready and
its status, and feeds the unit's watchdog while it answers.

Exit codes: 0 stopped by SIGINT/SIGTERM, 1 cannot listen (or the accept loop failed),
            2 bad arguments, an unusable configuration file or an unusable scenario file.
)";

// Read by the signal handler; lock-free, so the handler may load it.
std::atomic<qxhost::HostServer*> gServer{nullptr};

void OnSignal(int) {
    if (qxhost::HostServer* server = gServer.load()) server->RequestShutdown();
}

// Where a bad argument's message goes while the configuration is read again (SIGHUP): the
// log, not standard error. Set only by the one thread that reloads, around its parse.
std::string* gReloadProblem = nullptr;

int Usage(const std::string& problem) {
    if (gReloadProblem != nullptr) {
        *gReloadProblem = problem;
        return 2;
    }
    // Under systemd standard error is the journal: what the command line said is escaped.
    std::cerr << "qxmp-host: " << qxlog::Escaped(problem) << " (see --help)\n";
    return 2;
}

// What the command line (and the configuration file in front of it) asks for.
struct HostCommandLine {
    qxhost::ServerOptions options;
    std::string scenarioPath;
    int verbosity = 0;
    bool quiet = false;
    bool announce = true;
    std::string instanceName;  // the name announced on the local network; empty: the host name
    QX::LogLimits logLimits;
    std::string metricsAddress;
    int metricsPort = -1;  // -1: no metrics endpoint
};

// A positive count option's value (the session limits).
bool ParseCount(const std::string& text, int& out) {
    long long n = 0;
    if (!platform::ParseWholeNumber(text, 1, INT_MAX, n)) return false;
    out = static_cast<int>(n);
    return true;
}

// Reads the options into `line`. Returns the exit code when the program ends here (--help,
// --version, a bad argument), nothing when it goes on. An error about an option of the
// configuration file names its FILE:LINE.
std::optional<int> ParseArguments(const qxhost::HostArgs& args, HostCommandLine& line) {
    qxhost::ServerOptions& options = line.options;
    options.port = qxapp::kDefaultPort;
    options.handshakeVersion = qxapp::kVersion;
    const std::vector<std::string>& argv = args.Arguments();
    const int argc = static_cast<int>(argv.size());
    int listenAt = 0;  // the --listen that wins; 0: none, the default address
    for (int i = 1; i < argc; ++i) {
        const int at = i;
        const std::string& a = argv[i];
        auto next = [&](std::string& out) {
            if (!args.TakeValue(at, out)) return false;
            // On the command line a next argument that is an option is a missing value.
            if (!args.ValueFollows(at) && out.rfind("--", 0) == 0) return false;
            ++i;
            return true;
        };
        auto bad = [&](const std::string& problem) { return Usage(args.Place(at) + problem); };
        std::string v;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--version") {
            std::cout << "qxmp-host " << qxapp::kVersion << "\n";
            return 0;
        } else if (a == "--listen") {
            if (!next(v) || !qxapp::SplitHostPort(v, 0, options.listenAddress, options.port))
                return bad("--listen wants ADDR:PORT");
            listenAt = at;
        } else if (a == "--max-sessions") {
            if (!next(v) || !ParseCount(v, options.maxSessions))
                return bad("--max-sessions wants a positive number");
        } else if (a == "--max-per-address") {
            if (!next(v) || !ParseCount(v, options.maxPerAddress))
                return bad("--max-per-address wants a positive number");
        } else if (a == "--max-handshaking-per-address") {
            if (!next(v) || !ParseCount(v, options.maxHandshakingPerAddress))
                return bad("--max-handshaking-per-address wants a positive number");
        } else if (a == "--max-handshaking") {
            if (!next(v) || !ParseCount(v, options.maxHandshaking))
                return bad("--max-handshaking wants a positive number");
        } else if (a == "--memory-budget") {
            long long mib = 0;
            if (!next(v) || !platform::ParseWholeNumber(v, 1, 1024 * 1024, mib))
                return bad("--memory-budget wants a number of MiB from 1 to 1048576");
            options.memoryBudget = static_cast<std::size_t>(mib) * 1024 * 1024;
        } else if (a == "--metrics") {
            if (!next(v) || !qxapp::SplitHostPort(v, 0, line.metricsAddress, line.metricsPort))
                return bad("--metrics wants ADDR:PORT");
        } else if (a == "--simulate") {
            if (!next(line.scenarioPath) || line.scenarioPath.empty())
                return bad("--simulate wants a scenario file");
        } else if (a == "--name") {
            if (!next(options.handshakeName)) return bad("--name wants a text");
            line.instanceName = options.handshakeName;
        } else if (a == "--no-announce") {
            line.announce = false;
        } else if (a == "-v" || a == "--verbose") {
            long long n = 0;
            if (!next(v) || !platform::ParseWholeNumber(v, 0, 10, n))
                return bad("--verbose wants a number from 0 to 10");
            line.verbosity = static_cast<int>(n);
        } else if (a == "--quiet") {
            line.quiet = true;
        } else if (a == "--log-burst") {
            if (!next(v) || !ParseCount(v, line.logLimits.burstLines))
                return bad("--log-burst wants a positive number");
        } else if (a == "--log-rate") {
            long long n = 0;
            if (!next(v) || !platform::ParseWholeNumber(v, 0, 1000000, n))
                return bad("--log-rate wants a number from 0 to 1000000");
            line.logLimits.linesPerSecond = static_cast<int>(n);
        } else if (a == "--log-budget") {
            long long n = 0;
            if (!next(v) || !platform::ParseWholeNumber(v, 0, 1LL << 30, n))
                return bad("--log-budget wants a number of bytes from 0 to 1073741824");
            line.logLimits.hostBytesPerSecond = static_cast<std::size_t>(n);
        } else {
            return bad("unknown argument " + a);
        }
        // A flag given a value in the file ("quiet = yes") is refused, not half obeyed.
        if (i == at && args.ValueFollows(at)) return bad(a + " takes no value");
    }
    // Once, for the address that won (the command line's over the file's), named by its place.
    std::string error;
    if (!qxapp::NumericListenAddress(options.listenAddress, options.listenAddress, error))
        return Usage(args.Place(listenAt) + "--listen: " + error);
    return std::nullopt;
}

// Applies glog's levels and the log's rate limits of the command line (start-up and reload).
// glog's flags are plain ints that every logging thread reads: a reload writes them only
// when they change.
void ApplyLogLevels(const HostCommandLine& line) {
    const int minimum = line.quiet ? google::GLOG_WARNING : google::GLOG_INFO;
    if (FLAGS_v != line.verbosity) FLAGS_v = line.verbosity;
    if (FLAGS_minloglevel != minimum) FLAGS_minloglevel = minimum;
    // The options' ranges are within what the call takes, so it never refuses them.
    QX::SetLogLimits(line.logLimits);
}

std::string Where(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Standard error is written by a thread of its own, so that no session thread waits on it;
// the lines keep the form InitHostLogging chose. The writer is never destroyed: library
// threads may log until the process ends; Stop (before every exit) writes what is queued,
// and later lines go out directly.
qxhost::LogWriter* StartLogging(const char* program, const HostCommandLine& line) {
    ApplyLogLevels(line);
    qxhost::InitHostLogging(program);  // the journal's line form when systemd runs it
    auto* logWriter = new qxhost::LogWriter(STDERR_FILENO);
    const bool journal = qxhost::IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
    // Under the journal each line is one entry, a frame-log line's break inside it.
    if (journal) logWriter->UseJournalSocket(qxhost::kJournalSocket, "qxmp-host");
    logWriter->Install(journal ? qxhost::LogWriter::Prefix::kJournal
                               : qxhost::LogWriter::Prefix::kGlog);
    QXNetcomUtils::SetLogSink(&QXNetcomUtils::GlogSink);
    return logWriter;
}

// Chooses the system before any library object exists: the scenario's simulation (its
// events start now) or the real one. False, with `error` set, when the scenario is unusable.
bool ChooseSystem(const std::string& scenarioPath, std::string& error) {
    if (scenarioPath.empty()) {
        platform::UseSystem(platform::SystemKind::Linux);
        return true;
    }
    return platform::LoadScenario(scenarioPath, &error);
}

#ifndef _WIN32  // no SIGHUP there
// What a reload (SIGHUP) needs: the program's own arguments, to read the file again as at
// start-up, and what runs with the options read then.
struct ReloadContext {
    int argc = 0;
    char** argv = nullptr;
    HostCommandLine running;  // the options in force
    qxhost::HostServer* server = nullptr;
    std::atomic<qxhost::ServiceMonitor*> monitor{nullptr};  // once the host has said it is ready
};
ReloadContext* gReload = nullptr;  // set before the signal thread starts, never freed

// SIGHUP, on the signal thread: the configuration file again, as at start-up (the command
// line still wins). What can change live is applied; the rest is logged as needing a
// restart. A file that cannot be read, or holds a bad line, changes nothing.
void Reload() {
    ReloadContext& r = *gReload;
    qxhost::Notify("RELOADING=1");
    qxhost::HostArgs args;
    std::string problem;
    HostCommandLine fresh;
    bool ok = args.Read(r.argc, r.argv, problem);
    if (ok) {
        gReloadProblem = &problem;
        const std::optional<int> rc = ParseArguments(args, fresh);
        gReloadProblem = nullptr;
        if (rc && problem.empty()) problem = "the configuration asks for --help or --version";
        ok = !rc;
    }
    if (!ok) {
        LOG(ERROR) << "reload: " << qxlog::Escaped(problem) << "; the running configuration stays";
    } else {
        const qxhost::ServerOptions& now = fresh.options;
        const qxhost::ServerOptions& was = r.running.options;
        r.server->SetLimits(now);
        ApplyLogLevels(fresh);
        // What is fixed at start-up stays as it is, with a word on what was asked.
        auto needsRestart = [](const char* what, const std::string& asked) {
            LOG(WARNING) << "reload: " << what << " changed to " << asked
                         << ": it takes a restart (systemctl restart qxmp-host)";
        };
        if (now.listenAddress != was.listenAddress || now.port != was.port)
            needsRestart("the listening address", Where(now.listenAddress, now.port));
        if (fresh.metricsAddress != r.running.metricsAddress ||
            fresh.metricsPort != r.running.metricsPort)
            needsRestart("the metrics address",
                         fresh.metricsPort < 0 ? std::string("none")
                                               : Where(fresh.metricsAddress, fresh.metricsPort));
        if (now.handshakeName != was.handshakeName) needsRestart("the name", now.handshakeName);
        if (fresh.announce != r.running.announce)
            needsRestart("the announcement", fresh.announce ? "on" : "off");
        if (now.memoryBudget != was.memoryBudget)
            needsRestart("the memory budget",
                         std::to_string(now.memoryBudget / (1024 * 1024)) + " MiB");
        if (fresh.scenarioPath != r.running.scenarioPath)
            needsRestart("the scenario", fresh.scenarioPath.empty() ? "none" : fresh.scenarioPath);
        // Kept for the next comparison: the fixed parts as they run, the live ones as set.
        r.running.options.maxSessions = now.maxSessions;
        r.running.options.maxPerAddress = now.maxPerAddress;
        r.running.options.maxHandshakingPerAddress = now.maxHandshakingPerAddress;
        r.running.options.maxHandshaking = now.maxHandshaking;
        r.running.verbosity = fresh.verbosity;
        r.running.quiet = fresh.quiet;
        LOG(WARNING) << "reloaded the configuration: max-sessions " << now.maxSessions
                     << ", max-per-address " << now.maxPerAddress
                     << ", max-handshaking-per-address " << now.maxHandshakingPerAddress
                     << ", max-handshaking "
                     << (now.maxHandshaking > 0 ? std::to_string(now.maxHandshaking) : "auto")
                     << ", verbose " << fresh.verbosity << (fresh.quiet ? ", quiet" : "");
    }
    qxhost::Notify("READY=1");
    if (qxhost::ServiceMonitor* monitor = r.monitor.load()) monitor->Refresh();
}

#endif

#ifndef _WIN32
// SIGINT, SIGTERM and SIGHUP, blocked in every thread: the host takes them with sigwait on a
// thread of its own, so a signal never lands on a library thread (one that ends, or one a
// sanitizer runtime holds it for, would keep it from the host).
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
#endif

// Before any thread exists, so that every thread inherits the block (Linux).
void BlockStopSignals() {
#ifndef _WIN32
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

void HandleStopSignals() {
#ifdef _WIN32
    // Windows has no sigaction. Ctrl+C arrives as SIGINT, Ctrl+Break as SIGBREAK (whose
    // default ends the process at once, without the clean stop).
    signal(SIGINT, OnSignal);
    signal(SIGBREAK, OnSignal);
    signal(SIGTERM, OnSignal);
#else
    // A signal that came while the host was starting is pending and taken now.
    std::thread waiter;
    std::string error;
    if (platform::LaunchThread(
            waiter, "stop signals",
            [] {
                const sigset_t set = StopSignals();
                for (;;) {
                    int signalNumber = 0;
                    if (sigwait(&set, &signalNumber) != 0) continue;
                    if (signalNumber == SIGHUP && gReload != nullptr)
                        Reload();
                    else if (signalNumber == SIGHUP)
                        LOG(WARNING) << "SIGHUP before the host runs: nothing to reload";
                    else
                        OnSignal(signalNumber);
                }
            },
            &error)) {
        waiter.detach();  // waits until the process ends
        return;
    }
    // Without that thread the main thread takes them with a handler.
    LOG(WARNING) << "no thread for the stop signals (" << error << "): the main thread takes them";
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reload cannot run in a handler: without the thread SIGHUP is ignored, not fatal.
    LOG(WARNING) << "without that thread SIGHUP does not reload the configuration";
    signal(SIGHUP, SIG_IGN);
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
}

// "listening on ADDR:PORT", on standard output for whoever started the host and in the log.
void AnnounceListening(const std::string& address, int port, bool simulated) {
    const std::string where = Where(address, port);
    std::printf("listening on %s\n", where.c_str());
    std::fflush(stdout);
    LOG(INFO) << "listening on " << where << (simulated ? " (simulated system)" : "");
}

// Every session is stopped and destroyed. The MCU link may still run: the library stops it
// only when the board's device goes away, and offers the host no call to stop it. Its threads
// may log at any moment, so the process ends here without running the static destructors
// (glog's among them) under their feet.
// Test seam for the watchdog's test, in a simulated run only (--simulate): with
// QXMP_TEST_STALL=AFTER_MS:FOR_MS in the environment the accept loop stands still for FOR_MS
// once, AFTER_MS after the host is ready.
void StartStallSeam(qxhost::HostServer& server) {
    const char* value = std::getenv("QXMP_TEST_STALL");
    if (value == nullptr) return;
    const std::string text = value;
    const std::size_t colon = text.find(':');
    long long after = 0;
    long long span = 0;
    if (colon == std::string::npos ||
        !platform::ParseWholeNumber(text.substr(0, colon), 0, 3600000, after) ||
        !platform::ParseWholeNumber(text.substr(colon + 1), 1, 3600000, span)) {
        LOG(WARNING) << "QXMP_TEST_STALL wants AFTER_MS:FOR_MS, not '" << text << "': ignored";
        return;
    }
    LOG(WARNING) << "test seam: the accept loop stalls for " << span << " ms in " << after
                 << " ms (QXMP_TEST_STALL)";
    std::thread stall;
    // The server lives until the process ends (EndProcess), so the thread may outlive main's
    // use of it.
    if (platform::LaunchThread(stall, "stall seam", [&server, after, span] {
            std::this_thread::sleep_for(std::chrono::milliseconds(after));
            server.StallLoop(std::chrono::milliseconds(span));
        }))
        stall.detach();
}

[[noreturn]] void EndProcess(int rc, qxhost::LogWriter& logWriter) {
    logWriter.Stop();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

// Large blocks (frames of hundreds of KiB, their decoded texts and replies) are mapped
// one by one and go back to the system when freed. glibc would otherwise raise its mapping
// threshold after the first such free and serve later ones from the threads' arenas, which
// keep the pages resident: a few clients sending large frames would leave the host at its
// peak for good.
void KeepLargeBlocksMapped() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: an arena limit applies to the arenas made from now on.
    qxhost::BoundMallocArenas();
    KeepLargeBlocksMapped();
    // glog formats every line's time with the local zone; without TZ glibc looks at
    // /etc/localtime again on each line. Naming the same file once, before any thread
    // exists, keeps the zone and halves the cost of a frame-log line.
#ifndef _WIN32  // a glibc matter
    if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 1);
#endif
    // A configuration file's options (--config FILE) go in front of the command line's, so
    // the parsing below reads both and the command line wins.
    qxhost::HostArgs hostArgs;
    std::string configError;
    [[maybe_unused]] const int argc0 = argc;  // the program's own arguments, read again on SIGHUP
    [[maybe_unused]] char** const argv0 = argv;
    if (!hostArgs.Read(argc, argv, configError)) return Usage(configError);
    argc = hostArgs.Count();
    argv = hostArgs.Values();
    HostCommandLine line;
    if (std::optional<int> rc = ParseArguments(hostArgs, line)) return *rc;

    BlockStopSignals();
    qxhost::LogWriter* logWriter = StartLogging(argv[0], line);
    std::string scenarioError;
    if (!ChooseSystem(line.scenarioPath, scenarioError)) {
        logWriter->Stop();
        std::cerr << "qxmp-host: " << qxlog::Escaped(scenarioError) << "\n";
        return 2;
    }

#ifndef _WIN32
    signal(SIGPIPE, SIG_IGN);
#endif
    qxhost::HostServer server(line.options);
    if (!server.Listen()) {
        platform::StopScenario();  // its events must not outlive the statics they change
        logWriter->Stop();
        return 1;
    }
    std::unique_ptr<qxhost::MetricsServer> metrics;
    if (line.metricsPort >= 0) {
        std::string metricsError;
        metrics = qxhost::MetricsServer::Start(
            line.metricsAddress, line.metricsPort,
            [&server] { return qxhost::RenderMetrics(qxhost::CollectMetrics(server)); },
            metricsError);
        if (!metrics) {
            LOG(ERROR) << metricsError;
            logWriter->Stop();
            return 1;
        }
    }
    gServer.store(&server);
#ifndef _WIN32
    gReload = new ReloadContext;
    gReload->argc = argc0;
    gReload->argv = argv0;
    gReload->running = line;
    gReload->server = &server;
#endif
    HandleStopSignals();

    // The board's picture is kept from the start, not from the first session on: the MCU
    // link is up and the board has answered before the first client asks (a session's own
    // picture would otherwise lack the board record for its first 1.5 s). Held until exit.
    QXNetcomSDK networkPicture(/*useMcu=*/true);
    // Without its worker the sessions still keep their own pictures; only the head start is
    // lost.
    if (!networkPicture.StartFailure().empty())
        LOG(WARNING) << "the host's own network picture is not kept: "
                     << networkPicture.StartFailure();
    AnnounceListening(line.options.listenAddress, server.BoundPort(), !line.scenarioPath.empty());
    if (metrics) {
        const std::string where = Where(line.metricsAddress, metrics->Port());
        std::printf("metrics on http://%s/metrics\n", where.c_str());
        std::fflush(stdout);
        LOG(INFO) << "metrics on http://" << where << "/metrics";
    }

#ifdef QX_NO_DISCOVERY
    if (line.announce)
        LOG(INFO) << "not announced on the local network: this build has no mDNS client";
#else
    std::unique_ptr<qxhost::Announcer> announcer =
        line.announce ? qxhost::AnnounceHost(line.options.listenAddress, server.BoundPort(),
                                             line.instanceName)
                      : nullptr;
#endif

    // Ready: systemd hears it now (and, from here on, the status and the watchdog's keep-alive).
    qxhost::ServiceMonitor monitor(server, Where(line.options.listenAddress, server.BoundPort()));
    std::string monitorError;
    if (!monitor.Start(&monitorError))
        LOG(WARNING) << "no thread for systemd's status and watchdog (" << monitorError
                     << "): the status stays as it is now";
#ifndef _WIN32
    gReload->monitor.store(&monitor);
#endif
    if (!line.scenarioPath.empty()) StartStallSeam(server);

    int rc = server.Run();
    gServer.store(nullptr);
    monitor.Stop();
    metrics.reset();
#ifndef QX_NO_DISCOVERY
    if (announcer) announcer->Stop();
#endif
    platform::StopScenario();
    QX::Singleton<QXMediaAirPlayServer>::ReleaseInstance();
    LOG(INFO) << "stopped";
    EndProcess(rc, *logWriter);
}
