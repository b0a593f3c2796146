// Latency from SendSharedData to the peer's receipt over loopback TCP, with the connection's
// servicing thread running the session loop (25 ms waits):
//   - a send made on the servicing thread itself (a reply from inside TryParse),
//   - a send made from another thread while the servicing thread sits in its wait,
//   - a plain send() on the socket, the floor of both.
// Times are per message (manual timing: call to receipt of the last byte).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/LoopbackPair.h"
#include "utils/DataBuffer.h"
#include "utils/FdSet.h"
#include "utils/TcpConnection.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMessageSize = 64;
constexpr unsigned long kPollMilliseconds = 25;

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void Die(const char* what) {
    std::perror(what);
    std::abort();
}

struct LoopbackPair {
    int accepted = -1;
    int peer = -1;
    sockaddr_in peerAddress{};
};

LoopbackPair MakeLoopbackPair() {
    qxtest::LoopbackPair fds;
    const std::string failed = qxtest::ConnectLoopback(fds, {nullptr, 0, /*noDelay=*/true});
    if (!failed.empty()) {
        std::fprintf(stderr, "loopback pair: %s\n", failed.c_str());
        std::abort();
    }
    LoopbackPair pair;
    pair.accepted = fds.hostFd;
    pair.peer = fds.clientFd;
    std::memcpy(&pair.peerAddress, &fds.addr, sizeof pair.peerAddress);
    return pair;
}

void ReadExactly(int fd, std::size_t size) {
    char buffer[kMessageSize];
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, buffer, size - done, 0);
        if (n <= 0) Die("recv");
        done += static_cast<std::size_t>(n);
    }
}

// Answers every byte it receives with one message, stamping the time of the send.
class BenchConnection : public TcpConnection {
public:
    BenchConnection(unsigned int socket, const sockaddr& address)
        : TcpConnection(socket, address, INT_MAX) {}
    using TcpConnection::SendSharedData;

    std::atomic<long long> replySentNs{0};

protected:
    void TryParse(std::shared_ptr<DataBuffer> buffer) override {
        const std::size_t requests = buffer->Size();
        buffer->Consume(requests);
        for (std::size_t i = 0; i < requests; ++i) {
            auto reply =
                std::make_shared<DataBuffer>(std::string(kMessageSize, 'r').data(), kMessageSize);
            replySentNs.store(NowNs());
            SendSharedData(std::move(reply));
        }
    }
};

// A connection with its servicing thread running the session loop.
class Session {
public:
    Session() : pair_(MakeLoopbackPair()) {
        unsigned int socket = static_cast<unsigned int>(pair_.accepted);
        connection_ = std::make_unique<BenchConnection>(
            socket, *reinterpret_cast<const sockaddr*>(&pair_.peerAddress));
        thread_ = std::thread([this] {
            FdSet set;
            while (running_.load()) {
                set.Reset();
                connection_->BuildFdSet(set);
                set.SelectMilliSeconds(kPollMilliseconds);
                if (!connection_->ProcessFdSet(set)) break;
            }
        });
    }
    ~Session() {
        running_.store(false);
        shutdown(pair_.peer, SHUT_RDWR);  // ends the wait at once
        thread_.join();
        close(pair_.peer);
    }
    BenchConnection& connection() { return *connection_; }
    int peer() const { return pair_.peer; }
    int accepted() const { return pair_.accepted; }

private:
    LoopbackPair pair_;
    std::unique_ptr<BenchConnection> connection_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Per-message latencies of one run, reported beside the mean: median, 99th percentile, max.
class Samples {
public:
    void Add(benchmark::State& state, long long ns) {
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
        values_.push_back(static_cast<double>(ns) / 1000.0);
    }
    void Report(benchmark::State& state) {
        if (values_.empty()) return;
        std::sort(values_.begin(), values_.end());
        auto at = [&](double q) {
            return values_[std::min(
                values_.size() - 1,
                static_cast<std::size_t>(q * static_cast<double>(values_.size())))];
        };
        state.counters["p50_us"] = at(0.5);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = values_.back();
    }

private:
    std::vector<double> values_;
};

void BM_SendFromServicingThread(benchmark::State& state) {
    Session session;
    Samples samples;
    for (auto _ : state) {
        // The request wakes the servicing thread; its TryParse sends the reply.
        if (send(session.peer(), "?", 1, MSG_NOSIGNAL) != 1) Die("send");
        ReadExactly(session.peer(), kMessageSize);
        samples.Add(state, NowNs() - session.connection().replySentNs.load());
    }
    samples.Report(state);
}

void BM_SendFromOtherThreadDuringWait(benchmark::State& state) {
    Session session;
    Samples samples;
    const std::string message(kMessageSize, 'o');
    for (auto _ : state) {
        auto buffer = std::make_shared<DataBuffer>(message.data(), message.size());
        const long long start = NowNs();
        session.connection().SendSharedData(std::move(buffer));
        ReadExactly(session.peer(), kMessageSize);
        samples.Add(state, NowNs() - start);
    }
    samples.Report(state);
}

void BM_PlainSocketSend(benchmark::State& state) {
    LoopbackPair pair = MakeLoopbackPair();
    const int on = 1;
    setsockopt(pair.accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string message(kMessageSize, 'p');
    Samples samples;
    for (auto _ : state) {
        const long long start = NowNs();
        if (send(pair.accepted, message.data(), message.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(message.size()))
            Die("send");
        ReadExactly(pair.peer, kMessageSize);
        samples.Add(state, NowNs() - start);
    }
    samples.Report(state);
    close(pair.accepted);
    close(pair.peer);
}

BENCHMARK(BM_SendFromServicingThread)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendFromOtherThreadDuringWait)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSocketSend)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
