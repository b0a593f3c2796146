// What the bounded stress programs (bench/Load.cpp, bench/Churn.cpp,
// bench/LoadFloor.cpp) share: their command line, a qxmp-host child process on
// loopback with its /proc figures, and an epoll-driven pool of protocol clients
// (raw non-blocking sockets, JMProtocolSdk for the frames) that handshake, send
// a number of network-information requests one after the other and check every
// reply. The code is in StressSupport.cpp.
//
// One ClientPool::Run loop drives its clients on one thread; RunPools spreads
// the clients over several pools, one thread each, so that the driver is not
// what is measured.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "message/JMMessage.h"
#include "utils/DataBuffer.h"

namespace stress {

using Clock = std::chrono::steady_clock;
using JM_Message::JMMessageHeader;

double SecondsSince(Clock::time_point start);

// The repository root (this folder's parent).
std::string SourceRoot();

// The folder of the running program.
std::string OwnDirectory();

// build/<dir>/apps/host/qxmp-host next to build/<dir>/bench/<this program>.
std::string DefaultHostBinary();

// The floor server (bench/LoadFloor.cpp) beside this program.
std::string DefaultFloorBinary();

// What the clients of a fixed-echo pool put in every request, so that a server
// may answer with one pre-encoded reply (the floor does).
constexpr std::int32_t kFixedEchoId = 1;
constexpr const char* kFixedEchoText = "load";

// "0,1" or "2-5,7": the CPUs listed; false on anything else.
bool ParseCpuList(const std::string& text, cpu_set_t& set);

// "Machine" line for the record: CPU model, cores, kernel.
std::string MachineText();

std::string DateText();

// Figures of a process from /proc.
struct ProcFigures {
    long threads = -1;
    long fds = -1;
    long rssKb = -1;
    long anonKb = -1;  // the anonymous part of rssKb (heap, arenas, stacks)
    long fileKb = -1;  // the file-backed part (code and data of the binaries)
};

// CPU time a process has used so far (user and system, all its threads), in
// seconds.
double ProcCpuSeconds(pid_t pid);

ProcFigures ReadProc(pid_t pid);

// qxmp-host as a child process: stdout read for its "listening on" line, stderr
// to a file.
class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess() { Kill(); }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // `environment`: NAME=VALUE settings added to the host's environment. `cpus`:
    // the CPUs the host may run on ("0,1"), empty for those of this process.
    bool Start(const std::string& binary, const std::vector<std::string>& args,
               const std::string& logPath, std::string& error,
               const std::vector<std::string>& environment = {}, const std::string& cpus = "");

    pid_t Pid() const { return pid_; }
    int Port() const { return port_; }
    ProcFigures Figures() const { return ReadProc(pid_); }

    bool Alive();

    // SIGTERM, then waits up to `limit` for the exit; true when it exited with
    // status 0.
    bool Terminate(std::chrono::milliseconds limit, std::string& outcome);

    void Kill();

    static std::string DescribeStatus(int status);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int exitStatus_ = 0;
    int stdout_ = -1;
};

// Waits until the host's threads and descriptors are back at `baseline` (both
// equal), sampling every 20 ms; false after `limit`. `last` receives the final
// sample.
bool WaitForBaseline(HostProcess& host, const ProcFigures& baseline,
                     std::chrono::milliseconds limit, ProcFigures& last, double& seconds);

// Waits until two samples 1 s apart agree (threads and descriptors): the host
// is at rest.
ProcFigures WaitForRest(HostProcess& host, std::chrono::milliseconds limit);

// The pictures a network-information reply may carry for scenarios/demo.json.
// Which one a reply shows depends on how far the board's request chain has come
// for the netcom service of the moment (it is destroyed and re-created as
// sessions end); each is checked item by item.
enum class Picture { Merged, HostOnly, BoardWithoutNetwork, Wrong };

const char* PictureName(Picture p);

Picture ClassifyDemoPicture(const std::vector<JM_Message::JMNetworkItem>& items);

std::vector<std::uint8_t> Encode(const std::shared_ptr<JMMessageHeader>& m);

// One mobile client: connect, wait for the handshake request, answer it, then
// `requests` network-information requests one after the other (each sent when
// the previous reply has arrived and been checked), then close.
struct Client {
    // Ready: handshake answered, waiting for the pool's start signal (see
    // ClientPool::hold).
    enum class State { Connecting, AwaitHandshake, Ready, AwaitReply, Done, Failed };

    int id = 0;
    int fd = -1;
    State state = State::Connecting;
    int requests = 0;
    int sent = 0;
    int received = 0;
    std::shared_ptr<DataBuffer> in = std::make_shared<DataBuffer>();
    std::vector<std::uint8_t> out;  // not yet written
    Clock::time_point started{};
    Clock::time_point lastSend{};
    std::string failure;
    // Pause between a reply and the next request; and whether the client is done
    // (with success) at the first reply that shows the board's network.
    std::chrono::milliseconds spacing{0};
    bool untilMerged = false;
    bool sendDue = false;
    Clock::time_point nextSend{};
    Clock::time_point firstReply{};
    Clock::time_point lastReply{};
};

struct PoolStats {
    long replies = 0;
    std::vector<Clock::time_point> replyTimes;  // one per reply
    // First and last reply of each client that finished with at least one.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> clientSpans;
    std::map<Picture, long> pictures;
    std::vector<std::uint32_t> latencyUs;  // one per reply
    long failed = 0;
    std::vector<std::string> failures;  // the first few reasons
};

// Drives any number of clients with one epoll loop. `onIdle` runs at least
// every 100 ms.
class ClientPool {
public:
    ClientPool(int port, PoolStats& stats);
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Opens a client; false when the socket cannot even be created.
    bool Add(int id, int requests, std::chrono::milliseconds spacing = std::chrono::milliseconds(0),
             bool untilMerged = false);

    std::size_t Open() const { return open_; }

    // The thread's CPU time (ThreadCpuSeconds) when Run saw *start; 0 before.
    double cpuAtRelease = 0;

    // Every request carries kFixedEchoId and kFixedEchoText (set before Add).
    bool fixedEcho = false;
    // Set before Run: after the handshake a client waits (counted in *ready)
    // until *start is true, so that every client is connected before the first
    // request goes out.
    std::atomic<int>* ready = nullptr;
    const std::atomic<bool>* start = nullptr;

    // Called for each client once it has finished or failed (from Run, where
    // clients may be added).
    std::function<void(const Client&)> onClosed;

    // Runs until no client is open, or until `deadline` (then the open clients
    // count as failed and the result is false). `onIdle` runs about every 100 ms.
    bool Run(Clock::time_point deadline, const std::function<void()>& onIdle = nullptr);

private:
    void Handle(Client& c, std::uint32_t events);
    void SendDue();
    void Watch(Client& c, bool writable);
    void Send(Client& c, const std::shared_ptr<JMMessageHeader>& m);
    void Flush(Client& c);
    void Read(Client& c);
    void SendRequest(Client& c);
    void OnMessage(Client& c, const std::shared_ptr<JMMessageHeader>& m);
    void Finish(Client& c);
    void Fail(Client& c, const std::string& why);
    void CloseClient(Client& c);
    void Reap();

    int port_;
    PoolStats& stats_;
    int epoll_ = -1;
    std::map<int, std::unique_ptr<Client>> clients_;
    std::vector<int> finished_;
    std::size_t open_ = 0;
    bool released_ = false;  // *start has been seen
};

// One client that stays until a reply shows the board's network (a request
// every 100 ms), then leaves. A session that ends while the board's request
// chain is under way leaves the netcom service re-created by the chain's next
// callback, one thread more at rest (by design: the callbacks reach the service
// through Instance()). A session that outlives the chain destroys the service
// with nothing left to re-create it, so after this the host is at its defined
// rest: no session, no netcom service, the MCU link up. `fixedEcho`: for a
// server that answers every request with the fixed echo (the floor).
bool SettleHost(int port, std::chrono::seconds limit = std::chrono::seconds(40),
                bool fixedEcho = false);

// Adds what `from` counted to `into`.
void MergeStats(PoolStats& into, const PoolStats& from);

// `clients` clients of `requests` requests each, spread over `threads` pools
// that run at once, one thread each (client i in pool i % threads); `onIdle`
// runs on the first pool's thread. Every client connects and answers the
// handshake first; the requests start when all have (or after 60 s), at
// `started`, right after `onStart`. Fills `stats`; `cpuSeconds` receives the
// driver threads' own CPU time. False when a socket could not be opened (said
// on stderr) or the deadline was reached.
bool RunPools(int port, int clients, int requests, int threads, bool fixedEcho,
              Clock::time_point deadline, const std::function<void()>& onIdle, PoolStats& stats,
              double& cpuSeconds, Clock::time_point& started,
              const std::function<void()>& onStart = nullptr,
              std::vector<double>* threadCpuSeconds = nullptr);

// The calling thread's CPU time so far, in seconds.
double ThreadCpuSeconds();

// The CPUs this process may run on (its affinity mask).
int AvailableCpus();

// Above this share of a core for one thread, or of its CPUs for all of them, a driver may
// be what limits a figure.
constexpr double kDriverBusyLimit = 0.8;

// Prints the driver threads' CPU over a run of `seconds`, and a warning when the busiest
// thread or the threads together were above kDriverBusyLimit; false then.
bool ReportDriverCpu(const std::vector<double>& threadCpuSeconds, double seconds);

// Replies per second while every client was under way: from the latest first
// reply of any client to the earliest last reply, so that neither the ramp-up
// of connections nor the stragglers at the end count. 0 (and `seconds` 0) when
// the spans do not overlap.
double SteadyRepliesPerSecond(const PoolStats& stats, double& seconds);

std::uint32_t Percentile(std::vector<std::uint32_t> v, double p);

// Counts the host log's warning and error lines (glog's W/E/F prefixes) and
// keeps the first few.
long CountLogProblems(const std::string& path, std::vector<std::string>& firstFew);

// The command line of a stress program: options that take a number or a text
// ("--name value") and bare flags, each written into the variable it was
// registered with.
class Arguments {
public:
    explicit Arguments(const char* program) : program_(program) {}

    void Number(const char* name, int& out) { options_.push_back({name, &out, nullptr, nullptr}); }
    void Text(const char* name, std::string& out) {
        options_.push_back({name, nullptr, &out, nullptr});
    }
    void Flag(const char* name, bool& out) { options_.push_back({name, nullptr, nullptr, &out}); }

    // False, said on stderr, at an unknown argument or an option without its
    // value.
    bool Parse(int argc, char** argv) const;

private:
    struct Option {
        std::string name;
        int* number;
        std::string* text;
        bool* flag;
    };

    const Option* Find(const std::string& name) const;

    const char* program_;
    std::vector<Option> options_;
};

// Which host a stress program runs and how: --host, --scenario, --log,
// --verbose-host,
// --server-cpus.
struct HostOptions {
    explicit HostOptions(std::string logPath) : log(std::move(logPath)) {}

    void AddTo(Arguments& args);

    std::string binary = DefaultHostBinary();
    std::string scenario = SourceRoot() + "/scenarios/demo.json";
    std::string log;
    bool verbose = false;  // the host's lines below WARNING too
    std::string cpus;      // the CPUs the host runs on ("0,1"); empty: this program's
    // A host of a build that had no per-address limits (to compare with an older
    // tree).
    bool noAddressLimits = false;
    // More arguments for the host, separated by blanks ("--log-rate 0").
    std::string extra;
};

void PrintMachine();

// Starts the host on 127.0.0.1 (a free port), simulating the scenario, with
// room for `maxSessions` sessions, all of them from one address; false, said on
// stderr under `program`, if it cannot.
bool StartHost(HostProcess& host, const HostOptions& o, int maxSessions, const char* program,
               const std::vector<std::string>& environment = {});

// Stops the host with SIGTERM and prints how that went and the warnings and
// errors in its log; true if it stopped cleanly.
bool StopHost(HostProcess& host, const HostOptions& o);

}  // namespace stress
