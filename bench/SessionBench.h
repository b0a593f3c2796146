// What the session benchmarks share: the simulated display of scenarios/demo.json (its two
// adapters and its 638-family board MCU), glog set up the way a host runs it but writing to
// files in a scratch directory, loopback TCP pairs, a mobile-side peer that reads whole
// frames and does the handshake, a host that records its callbacks, per-sample statistics
// (median, 99th percentile) and two measurements sampled in turn.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/LoopbackPair.h"
#include "host/LogWriter.h"
#include "message/JMMessage.h"
#include "message/JMProtocolSdk.h"
#include "netinfo/NetcomLog.h"
#include "platform/LogRoute.h"
#include "platform/System.h"
#include "platform/net/NetworkSystem.h"
#include "platform/sim/SimHid.h"
#include "platform/sim/SimMcu.h"
#include "platform/sim/SimNetwork.h"
#include "session/IQXMediaPlayClient.h"
#include "session/IQXMediaStreamPlayService.h"
#include "session/QXMediaPlaySession.h"
#include "utils/DataBuffer.h"

namespace sessionbench {

using Clock = std::chrono::steady_clock;

inline long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

[[noreturn]] inline void Die(const char* what) {
    std::perror(what);
    std::abort();
}

// glog as qxmp-host sets it up, except that lines go to files in a scratch directory (a
// host's log goes somewhere; a terminal would measure the terminal). Once per process.
inline std::string& LogDirectory() {
    static std::string dir;
    return dir;
}

inline void SetUpLogging(const char* argv0) {
    static std::once_flag once;
    std::call_once(once, [argv0] {
        static std::string& dir = LogDirectory();
        dir = [] {
            char pattern[] = "/tmp/qxbench-logs-XXXXXX";
            const char* made = mkdtemp(pattern);
            if (made == nullptr) Die("mkdtemp");
            return std::string(made);
        }();
        FLAGS_logtostderr = false;
        FLAGS_log_dir = dir;
        FLAGS_stderrthreshold = google::GLOG_ERROR;
        google::InitGoogleLogging(argv0);
        QXNetcomUtils::SetLogSink(&QXNetcomUtils::GlogSink);
        std::atexit([] {
            google::ShutdownGoogleLogging();
            const std::string command = "rm -rf '" + dir + "'";
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", dir.c_str());
        });
    });
}

// Log lines below WARNING on (true: every frame in and out is written, as in a host) or off.
inline void SetInfoLogging(bool on) {
    FLAGS_minloglevel = on ? google::GLOG_INFO : google::GLOG_WARNING;
}

// Where the lines go: glog's own log files (what SetUpLogging sets), or the road qxmp-host
// gives them (qxhost::LogWriter: a sink and a writer thread, here into a file in the scratch
// directory instead of standard error). After SetUpLogging.
enum class LogRoad { GlogFiles, HostWriter };
inline void SetLogRoad(LogRoad road) {
    static qxhost::LogWriter* writer = [] {
        const std::string path = LogDirectory() + "/host-writer.log";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) Die("open host-writer.log");
        return new qxhost::LogWriter(fd);  // lives as long as the process: glog keeps it
    }();
    static bool installed = false;
    // Every line is written, as the benchmarks measure the writing: no rate limits.
    platform::LogLimits unlimited = platform::GetLogLimits();
    unlimited.sourceRate = 0;
    unlimited.hostBudget = 0;
    platform::SetLogLimits(unlimited);
    if (road == LogRoad::HostWriter && !installed) {
        writer->Install();
        installed = true;
    } else if (road == LogRoad::GlogFiles && installed) {
        google::RemoveLogSink(writer);
        platform::SetLogRouteSink(nullptr);  // the library's lines go to glog again
        const std::string base = LogDirectory() + "/glog.";
        for (int s = 0; s < google::NUM_SEVERITIES; ++s) google::SetLogDestination(s, base.c_str());
        FLAGS_stderrthreshold = google::GLOG_ERROR;
        FLAGS_log_prefix = true;  // the writer had glog leave it to the sink
        installed = false;
    }
}

// The starting world of scenarios/demo.json, built the way qxmp-host --simulate builds it:
// eth0 (wired, 192.168.1.10/24) and wlan0 (Wi-Fi "OfficeWiFi", 10.0.0.23/24), and the board
// MCU of the 638 family on eth0's network (its MAC list names eth0), plugged.
class DemoWorld {
public:
    DemoWorld() {
        using platform::net::Adapter;
        using platform::sim::SimNetwork;
        if (!platform::UseSystem(platform::SystemKind::Simulated)) Die("UseSystem");
        SimNetwork::Reset();

        Adapter eth;
        eth.index = 2;
        eth.type = 6;  // Ethernet
        eth.operStatus = 5;
        eth.adminUp = true;
        eth.friendlyName = "eth0";
        eth.adapterName = platform::net::FormatGuid(platform::net::InterfaceGuidFromName("eth0"));
        eth.dnsSuffix = "office.example";
        Parse(eth, "00:1a:2b:3c:4d:5e", "192.168.1.10/24", "192.168.1.1", "192.168.1.1");

        Adapter wlan;
        wlan.index = 3;
        wlan.type = 71;  // IEEE 802.11
        wlan.operStatus = 5;
        wlan.adminUp = true;
        wlan.friendlyName = "wlan0";
        const GUID wlanGuid = platform::net::InterfaceGuidFromName("wlan0");
        wlan.adapterName = platform::net::FormatGuid(wlanGuid);
        Parse(wlan, "00:1a:2b:3c:4d:60", "10.0.0.23/24", "10.0.0.1", nullptr);

        platform::net::WirelessInterface wifi;
        wifi.guid = wlanGuid;
        wifi.state = 1;  // connected
        platform::net::WirelessNetwork network;
        network.ssid = "OfficeWiFi";
        network.flags = 1;  // connected
        wifi.networks.push_back(network);

        SimNetwork::SetAdapters({eth, wlan});
        SimNetwork::SetWirelessInterfaces({wifi});

        platform::sim::SimMcu::Answers answers;
        answers.boardName = "ZLKM638_1G_320";
        answers.ip = "192.168.1.50";
        answers.networkState = 3;
        answers.networkType = 1;
        answers.networkName = "BoardNet";
        answers.macs = {"00:1A:2B:3C:4D:5E"};
        mcu_ = std::make_shared<platform::sim::SimMcu>();
        mcu_->SetAnswers(answers);
        platform::sim::SimHid::Reset();
        platform::sim::SimHid::PlugComposite(0x3B9E, 0x0F15, "1a2b3c4d",
                                             {{0, 0, mcu_}, {1, 0, nullptr}});
    }

private:
    static void Parse(platform::net::Adapter& a, const char* mac, const char* prefix,
                      const char* gateway, const char* dhcp) {
        using platform::sim::SimNetwork;
        platform::net::Ipv4Prefix p;
        std::uint32_t address = 0;
        if (!SimNetwork::ParseMac(mac, a.mac) || !SimNetwork::ParsePrefix(prefix, p)) Die("parse");
        a.addresses.push_back(p);
        if (!platform::net::ParseIpv4(gateway, address)) Die("parse");
        a.gateways.push_back(address);
        if (dhcp != nullptr) {
            if (!platform::net::ParseIpv4(dhcp, address)) Die("parse");
            a.dhcpServers.push_back(address);
        }
    }

    std::shared_ptr<platform::sim::SimMcu> mcu_;
};

using qxtest::LoopbackPair;

// A listener on 127.0.0.1 that hands out connected pairs (the client end without Nagle's
// delay); a failure ends the program.
class Listener {
public:
    Listener() { Check(listener_.Open(64)); }

    LoopbackPair Pair() {
        LoopbackPair pair;
        Check(listener_.Connect(pair, {nullptr, 0, /*noDelay=*/true}));
        return pair;
    }

private:
    static void Check(const std::string& failed) {
        if (failed.empty()) return;
        std::fprintf(stderr, "loopback pair: %s\n", failed.c_str());
        std::abort();
    }

    qxtest::LoopbackListener listener_;
};

inline void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("send");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

inline void ReadExactly(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("recv");
        out += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads one whole frame (header and body) into `frame`; returns its type code.
inline std::int32_t ReadFrame(int fd, std::vector<std::uint8_t>& frame) {
    frame.resize(JMProtocolSdk::kFrameHeaderSize);
    ReadExactly(fd, frame.data(), frame.size());
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{frame[at]} << 24) | (std::uint32_t{frame[at + 1]} << 16) |
               (std::uint32_t{frame[at + 2]} << 8) | std::uint32_t{frame[at + 3]};
    };
    const std::uint32_t body = be32(8);
    if (body > JMProtocolSdk::kMaxBodySize) Die("frame length");
    const auto type = static_cast<std::int32_t>(be32(4));
    frame.resize(JMProtocolSdk::kFrameHeaderSize + body);
    ReadExactly(fd, frame.data() + JMProtocolSdk::kFrameHeaderSize, body);
    return type;
}

inline std::vector<std::uint8_t> Encode(const std::shared_ptr<JM_Message::JMMessageHeader>& m) {
    std::shared_ptr<DataBuffer> buffer = JMProtocolSdk::FrameToBuffer(m);
    if (!buffer || buffer->Empty()) Die("encode");
    return std::vector<std::uint8_t>(buffer->Data(), buffer->Data() + buffer->Size());
}

template <class M>
std::shared_ptr<M> Make(std::int32_t type) {
    auto m = std::make_shared<M>();
    m->type = type;
    return m;
}

// The mobile side of the handshake: waits for the request (type 1), answers with type 3.
inline void AnswerHandshake(int clientFd) {
    std::vector<std::uint8_t> frame;
    if (ReadFrame(clientFd, frame) != JM_Message::kTypeHandsharkReq) Die("no handshake request");
    auto reply = Make<JM_Message::HandsharkRspMessage>(JM_Message::kTypeHandsharkRsp);
    reply->major = 1;
    reply->clientName = "bench";
    const std::vector<std::uint8_t> bytes = Encode(reply);
    WriteAll(clientFd, bytes.data(), bytes.size());
}

// A host that counts the session ends and hands stream-play messages to a hook (which runs
// on the session thread).
class BenchHost : public IQXMediaPlayClient {
public:
    void OnSessionExit() override { exits.fetch_add(1); }
    void OnSessionDisconnected() override { disconnects.fetch_add(1); }
    void OnCreateClient(const FuncClientInfo& info) override {
        auto service = std::dynamic_pointer_cast<IQXMediaStreamPlayService>(info.func.lock());
        if (service && streamClient != nullptr) service->RegisterClient(streamClient);
    }
    void OnReleaseClient(const FuncClientInfo& info) override {
        if (auto service = std::dynamic_pointer_cast<IQXMediaStreamPlayService>(info.func.lock()))
            service->RegisterClient(nullptr);
        lastReleaseNs.store(NowNs());
        releases.fetch_add(1);
    }

    bool SessionEnded() const { return exits.load() != 0 || disconnects.load() != 0; }

    std::atomic<int> exits{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> releases{0};
    std::atomic<long long> lastReleaseNs{0};           // NowNs() of the latest OnReleaseClient
    IQXMediaStreamPlayClient* streamClient = nullptr;  // set before the session starts
};

// A session on an accepted loopback socket, started, with the handshake done.
struct LiveSession {
    LiveSession(Listener& listener, BenchHost& host) {
        LoopbackPair pair = listener.Pair();
        clientFd = pair.clientFd;
        unsigned int socket = static_cast<unsigned int>(pair.hostFd);
        session = std::make_shared<QXMediaPlaySession>(&host, socket,
                                                       reinterpret_cast<sockaddr&>(pair.addr));
        session->Start();
        session->SendHandshark("bench-host", "1.0.0");
        AnswerHandshake(clientFd);
    }
    ~LiveSession() {
        session->Stop();
        session.reset();
        close(clientFd);
    }
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    std::shared_ptr<QXMediaPlaySession> session;
    int clientFd = -1;
};

// Per-sample times of one run.
class Samples {
public:
    void Reserve(std::size_t n) { ns_.reserve(n); }
    void Add(long long ns) { ns_.push_back(ns); }
    std::size_t Count() const { return ns_.size(); }
    // Quantile q in microseconds (nearest rank).
    double QuantileUs(double q) {
        if (ns_.empty()) return 0;
        if (!sorted_) {
            std::sort(ns_.begin(), ns_.end());
            sorted_ = true;
        }
        const auto rank = static_cast<std::size_t>(q * static_cast<double>(ns_.size()));
        return static_cast<double>(ns_[std::min(ns_.size() - 1, rank)]) / 1000.0;
    }
    void Report(benchmark::State& state, const std::string& prefix) {
        state.counters[prefix + "_p50_us"] = QuantileUs(0.5);
        state.counters[prefix + "_p99_us"] = QuantileUs(0.99);
        state.counters[prefix + "_max_us"] = QuantileUs(1.0);
    }

private:
    std::vector<long long> ns_;
    bool sorted_ = false;
};

inline double LoadAverage1() {
    double load = 0;
    std::ifstream in("/proc/loadavg");
    in >> load;
    return load;
}

// One of the two measurements CompareInTurn sets side by side.
struct Measurement {
    const char* name;                 // the prefix of its counters
    std::function<long long()> take;  // one sample, in nanoseconds
};

// One sample of `subject` and one of `reference` per iteration, the two taking turns at
// going first (so that neither always runs right after the other), `reference` first in
// the first iteration if `referenceFirst`. The iteration's manual time is the subject's.
// Counters: both sets of samples, ratio_p50 (the subject's median over the reference's)
// and load1 (the one-minute load average around the run).
inline void CompareInTurn(benchmark::State& state, const Measurement& subject,
                          const Measurement& reference, bool referenceFirst = false) {
    Samples subjects, references;
    subjects.Reserve(static_cast<std::size_t>(state.max_iterations));
    references.Reserve(static_cast<std::size_t>(state.max_iterations));
    const double loadBefore = LoadAverage1();
    bool subjectFirst = !referenceFirst;
    for (auto _ : state) {
        long long s = 0, r = 0;
        if (subjectFirst) {
            s = subject.take();
            r = reference.take();
        } else {
            r = reference.take();
            s = subject.take();
        }
        subjectFirst = !subjectFirst;
        subjects.Add(s);
        references.Add(r);
        state.SetIterationTime(static_cast<double>(s) * 1e-9);
    }
    subjects.Report(state, subject.name);
    references.Report(state, reference.name);
    state.counters["ratio_p50"] = subjects.QuantileUs(0.5) / references.QuantileUs(0.5);
    state.counters["load1"] = (loadBefore + LoadAverage1()) / 2;
}

}  // namespace sessionbench
