// Frame codec throughput: a network-information reply with four networks and a 64 KiB frame,
// encoded and decoded, beside memcpy of the same number of bytes in the same run.
// Results and the machine: docs/performance.md, "Message codec".
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <cstring>
#include <memory>
#include <vector>

#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"

using namespace JM_Message;

namespace {

std::shared_ptr<JMMessageHeader> NetworkReply4() {
    auto reply = std::make_shared<MirrorResponseMessage>();
    reply->type = kTypeNetworkInfoResponse;
    reply->echoId = 7;
    reply->result = 1;
    reply->resultText = "get network info success";
    reply->networks = {{0, "192.168.1.20", "Ethernet"},
                       {0, "10.10.0.5", "Ethernet 2"},
                       {1, "192.168.43.7", "Office-5G"},
                       {-1, "192.168.1.88", "Board LAN"}};
    return reply;
}

// A whole frame of exactly 64 KiB: 12-byte frame header, 24 bytes of members, the text.
std::shared_ptr<JMMessageHeader> Frame64K() {
    auto status = std::make_shared<AirplayStatusMessage>();
    status->type = kTypeAirplayStatus;
    status->detail.assign(64 * 1024 - 12 - 24, 'x');
    return status;
}

std::vector<std::uint8_t> Bytes(const std::shared_ptr<JMMessageHeader>& message) {
    auto buffer = JMProtocolSdk::FrameToBuffer(message);
    return std::vector<std::uint8_t>(buffer->Data(), buffer->Data() + buffer->Size());
}

void Memcpy(benchmark::State& state, const std::shared_ptr<JMMessageHeader>& message) {
    const auto source = Bytes(message);
    std::vector<std::uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void Encode(benchmark::State& state, const std::shared_ptr<JMMessageHeader>& message) {
    const std::size_t size = Bytes(message).size();
    for (auto _ : state) {
        auto buffer = JMProtocolSdk::FrameToBuffer(message);
        benchmark::DoNotOptimize(buffer->Data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The bytes arrive in the connection's receive buffer (a copy, timed only when
// `countArrival`), then the codec decodes them.
void Decode(benchmark::State& state, const std::shared_ptr<JMMessageHeader>& message,
            bool countArrival) {
    const auto bytes = Bytes(message);
    auto buffer = std::make_shared<DataBuffer>();
    for (auto _ : state) {
        if (!countArrival) state.PauseTiming();
        buffer->Append(bytes.data(), bytes.size());
        if (!countArrival) state.ResumeTiming();
        auto messages = JMProtocolSdk::BufferToFrame(buffer);
        if (messages.size() != 1) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(messages.front().get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void EncodeDecode(benchmark::State& state, const std::shared_ptr<JMMessageHeader>& message) {
    for (auto _ : state) {
        auto buffer = JMProtocolSdk::FrameToBuffer(message);
        auto messages = JMProtocolSdk::BufferToFrame(buffer);
        if (messages.size() != 1) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(messages.front().get());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Reply4_Memcpy(benchmark::State& s) {
    Memcpy(s, NetworkReply4());
}
void BM_Reply4_Encode(benchmark::State& s) {
    Encode(s, NetworkReply4());
}
void BM_Reply4_Decode(benchmark::State& s) {
    Decode(s, NetworkReply4(), true);
}
void BM_Reply4_EncodeDecode(benchmark::State& s) {
    EncodeDecode(s, NetworkReply4());
}
void BM_Frame64K_Memcpy(benchmark::State& s) {
    Memcpy(s, Frame64K());
}
void BM_Frame64K_Encode(benchmark::State& s) {
    Encode(s, Frame64K());
}
void BM_Frame64K_Decode(benchmark::State& s) {
    Decode(s, Frame64K(), false);
}
void BM_Frame64K_ArriveAndDecode(benchmark::State& s) {
    Decode(s, Frame64K(), true);
}
void BM_Frame64K_EncodeDecode(benchmark::State& s) {
    EncodeDecode(s, Frame64K());
}

BENCHMARK(BM_Reply4_Memcpy);
BENCHMARK(BM_Reply4_Encode);
BENCHMARK(BM_Reply4_Decode);
BENCHMARK(BM_Reply4_EncodeDecode);
BENCHMARK(BM_Frame64K_Memcpy);
BENCHMARK(BM_Frame64K_Encode);
BENCHMARK(BM_Frame64K_Decode);
BENCHMARK(BM_Frame64K_ArriveAndDecode);
BENCHMARK(BM_Frame64K_EncodeDecode);

}  // namespace

BENCHMARK_MAIN();
