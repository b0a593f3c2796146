// Network-information round trip over loopback TCP: the mobile side sends a request (851)
// and reads the whole reply (852) from a real session (QXMediaPlaySession on an accepted
// socket, its thread running, handshake done, the simulated display of scenarios/demo.json
// with its board merged in). In the same run, interleaved sample by sample, the same bytes
// go to a bare echo peer: a thread that waits in poll() (25 ms at a time), reads
// the request's bytes and writes the session's reply bytes back. Times are per round trip,
// from the request's send() to the reply's last byte.
//
// Argument log: 0 = log lines below WARNING off; 1 = every frame in and out logged at INFO,
// glog writing its own log file; 2 = the same lines on qxmp-host's road (its LogWriter: a
// glog sink and a writer thread), into a file.
#include <thread>

#include "SessionBench.h"
#include "session/QXFrameLogger.h"

namespace {

using namespace sessionbench;
using JM_Message::JMSessionMessage;

constexpr int kPollMilliseconds = 25;

// The bare peer: answers each request of `requestSize` bytes with `reply`.
class EchoPeer {
public:
    EchoPeer(Listener& listener, std::size_t requestSize, std::vector<std::uint8_t> reply)
        : pair_(listener.Pair()), requestSize_(requestSize), reply_(std::move(reply)) {
        const int on = 1;
        setsockopt(pair_.hostFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoPeer() {
        running_.store(false);
        thread_.join();
        close(pair_.hostFd);
        close(pair_.clientFd);
    }
    int clientFd() const { return pair_.clientFd; }

private:
    void Run() {
        std::vector<std::uint8_t> request(requestSize_);
        while (running_.load()) {
            pollfd p{pair_.hostFd, POLLIN, 0};
            if (poll(&p, 1, kPollMilliseconds) <= 0) continue;
            ReadExactly(pair_.hostFd, request.data(), request.size());
            WriteAll(pair_.hostFd, reply_.data(), reply_.size());
        }
    }

    LoopbackPair pair_;
    std::size_t requestSize_;
    std::vector<std::uint8_t> reply_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

bool HasBoardRecord(QXMediaPlaySession& session) {
    for (const NetworkInfo& info : session.GetNetworkInfos())
        if (info.type == -1) return true;
    return false;
}

long long RoundTrip(int fd, const std::vector<std::uint8_t>& request,
                    std::vector<std::uint8_t>& reply) {
    const long long start = NowNs();
    WriteAll(fd, request.data(), request.size());
    const std::int32_t type = ReadFrame(fd, reply);
    const long long end = NowNs();
    if (type != JM_Message::kTypeNetworkInfoResponse) Die("not a network-information reply");
    return end - start;
}

void BM_NetInfoRoundTripVsEcho(benchmark::State& state) {
    SetUpLogging("bench_NetInfoRoundTrip");
    static DemoWorld world;
    SetInfoLogging(state.range(0) != 0);
    SetLogRoad(state.range(0) == 2 ? LogRoad::HostWriter : LogRoad::GlogFiles);

    Listener listener;
    BenchHost host;
    LiveSession live(listener, host);
    // The board's record comes in once the MCU chain has run and the worker has refreshed.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!HasBoardRecord(*live.session)) {
        if (Clock::now() > deadline) {
            state.SkipWithError("the board record never appeared");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    auto requestMessage = Make<JMSessionMessage>(JM_Message::kTypeNetworkInfoRequest);
    requestMessage->echoId = 7;
    requestMessage->echoText = "netinfo";
    const std::vector<std::uint8_t> request = Encode(requestMessage);

    std::vector<std::uint8_t> reply;
    for (int i = 0; i < 100; ++i) RoundTrip(live.clientFd, request, reply);
    EchoPeer echo(listener, request.size(), reply);
    std::vector<std::uint8_t> echoed;
    for (int i = 0; i < 100; ++i) RoundTrip(echo.clientFd(), request, echoed);
    if (echoed != reply) {
        state.SkipWithError("echo differs");
        return;
    }

    auto sessionTrip = [&] {
        const long long ns = RoundTrip(live.clientFd, request, reply);
        if (reply.size() != echoed.size()) Die("reply changed");
        return ns;
    };
    auto echoTrip = [&] { return RoundTrip(echo.clientFd(), request, echoed); };
    CompareInTurn(state, {"session", sessionTrip}, {"echo", echoTrip});
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    if (host.SessionEnded()) state.SkipWithError("session ended");
}

BENCHMARK(BM_NetInfoRoundTripVsEcho)
    ->ArgName("log")
    ->Arg(2)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The first request after a long quiet spell: 8 sessions (handshake done, board record in
// their picture) are left alone for `idle_s` seconds, then each gets one request, one after
// the other (the later ones have waited a little longer); then, at once, a second one each
// (warm). Three rounds. Times as in the round trip above; log lines below WARNING off.
void BM_FirstReplyAfterIdle(benchmark::State& state) {
    SetUpLogging("bench_NetInfoRoundTrip");
    static DemoWorld world;
    SetInfoLogging(false);
    const auto idle = std::chrono::seconds(state.range(0));
    constexpr int kSessions = 8;
    constexpr int kRounds = 3;

    Listener listener;
    BenchHost host;
    std::vector<std::unique_ptr<LiveSession>> live;
    for (int i = 0; i < kSessions; ++i)
        live.push_back(std::make_unique<LiveSession>(listener, host));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (auto& l : live) {
        while (!HasBoardRecord(*l->session)) {
            if (Clock::now() > deadline) {
                state.SkipWithError("the board record never appeared");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    auto requestMessage = Make<JMSessionMessage>(JM_Message::kTypeNetworkInfoRequest);
    requestMessage->echoId = 7;
    requestMessage->echoText = "netinfo";
    const std::vector<std::uint8_t> request = Encode(requestMessage);
    std::vector<std::uint8_t> reply;
    for (auto& l : live) RoundTrip(l->clientFd, request, reply);

    Samples first, warm;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            std::this_thread::sleep_for(idle);
            for (auto& l : live) first.Add(RoundTrip(l->clientFd, request, reply));
            for (auto& l : live) warm.Add(RoundTrip(l->clientFd, request, reply));
        }
        state.SetIterationTime(first.QuantileUs(0.5) * 1e-6);
    }
    first.Report(state, "first");
    warm.Report(state, "warm");
    state.counters["samples"] = static_cast<double>(first.Count());
    state.counters["load1"] = LoadAverage1();
    if (host.SessionEnded()) state.SkipWithError("a session ended");
}

BENCHMARK(BM_FirstReplyAfterIdle)
    ->ArgName("idle_s")
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// What one frame-log line costs on the thread that writes it (the session thread writes one
// before routing a request and one after sending the reply), with log lines on and off.
// glog stamps each line with the local time; with TZ unset, glibc looks at /etc/localtime
// again for every line, so run this with and without TZ=:/etc/localtime to see that part.
void BM_FrameLogLine(benchmark::State& state) {
    SetUpLogging("bench_NetInfoRoundTrip");
    SetInfoLogging(state.range(0) != 0);
    SetLogRoad(state.range(0) == 2 ? LogRoad::HostWriter : LogRoad::GlogFiles);
    auto message = Make<JMSessionMessage>(JM_Message::kTypeNetworkInfoRequest);
    const std::string ip = "127.0.0.1";
    for (auto _ : state) FrameLogger::LogReceivedFrame(ip, message);
    state.counters["tz_set"] = std::getenv("TZ") != nullptr ? 1 : 0;
}

BENCHMARK(BM_FrameLogLine)->ArgName("log")->Arg(2)->Arg(1)->Arg(0)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
