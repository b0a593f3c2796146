// SendProtocolFrame on a real session (handshake done, the simulated display of
// scenarios/demo.json): the time from the call to the peer's receipt of the frame's last
// byte, for a call made on the session thread and for one made on another thread, sample by
// sample in the same run.
//
//   - session thread: the peer sends a stream-play message (801); the session routes it to
//     its stream-play service, which hands it to the host's client on the session thread;
//     that client takes the time and calls SendProtocolFrame. This is how the stream-play
//     and AirPlay libraries answer from inside a message.
//   - other thread: a sender thread of its own waits in poll() on an eventfd (as the
//     session thread waits on its socket); the benchmark wakes it, it takes the time and
//     calls SendProtocolFrame while the session thread waits on its socket.
// In both cases the peer is blocked in recv() when the frame goes out, and the frame is the
// same: a stream-play response (804).
//
// Argument: 1 = log lines on (as in a host), 0 = log lines below WARNING off.
#include <sys/eventfd.h>

#include <thread>

#include "SessionBench.h"

namespace {

using namespace sessionbench;
using JM_Message::JMMessageHeader;
using JM_Message::JMResponseMessage;

std::shared_ptr<JMMessageHeader> TheFrame() {
    auto frame = Make<JMResponseMessage>(JM_Message::kTypeStream4Response);
    frame->echoId = 42;
    frame->echoText = "stream";
    frame->result = 1;
    frame->resultText = "stream play ready";
    return frame;
}

// The host's stream-play client: answers each resolution message (801) with the frame, on
// the session thread.
class AnsweringClient : public IQXMediaStreamPlayClient {
public:
    void OnStreamPlayMessage(int, const std::shared_ptr<JMMessageHeader>& message) override {
        if (!message || message->type != JM_Message::kTypeStream4Resolution) return;
        std::shared_ptr<QXMediaPlaySession> target = session.lock();
        if (!target) return;
        sentNs.store(NowNs());
        target->SendProtocolFrame(frame);
    }

    std::weak_ptr<QXMediaPlaySession> session;
    std::shared_ptr<JMMessageHeader> frame = TheFrame();
    std::atomic<long long> sentNs{0};
};

// A thread of the outside library's kind: sends the frame each time it is woken.
class OtherThreadSender {
public:
    explicit OtherThreadSender(std::shared_ptr<QXMediaPlaySession> session)
        : session_(std::move(session)), wake_(eventfd(0, EFD_NONBLOCK)) {
        if (wake_ < 0) Die("eventfd");
        thread_ = std::thread([this] { Run(); });
    }
    ~OtherThreadSender() {
        running_.store(false);
        thread_.join();
        close(wake_);
    }
    void Wake() {
        const std::uint64_t one = 1;
        if (write(wake_, &one, sizeof one) != sizeof one) Die("eventfd write");
    }
    std::atomic<long long> sentNs{0};

private:
    void Run() {
        while (running_.load()) {
            pollfd p{wake_, POLLIN, 0};
            if (poll(&p, 1, 25) <= 0) continue;
            std::uint64_t count = 0;
            if (read(wake_, &count, sizeof count) != sizeof count) continue;
            sentNs.store(NowNs());
            session_->SendProtocolFrame(frame_);
        }
    }

    std::shared_ptr<QXMediaPlaySession> session_;
    std::shared_ptr<JMMessageHeader> frame_ = TheFrame();
    int wake_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

void BM_SendProtocolFrameSessionVsOtherThread(benchmark::State& state) {
    SetUpLogging("bench_CrossThreadFrame");
    static DemoWorld world;
    SetInfoLogging(state.range(0) != 0);

    Listener listener;
    BenchHost host;
    AnsweringClient answering;
    host.streamClient = &answering;
    LiveSession live(listener, host);
    answering.session = live.session;
    OtherThreadSender other(live.session);

    auto trigger = Make<JM_Message::ScreenReslutionMessage>(JM_Message::kTypeStream4Resolution);
    trigger->width = 1920;
    trigger->height = 1080;
    const std::vector<std::uint8_t> triggerBytes = Encode(trigger);
    std::vector<std::uint8_t> frame;

    auto fromSessionThread = [&] {
        WriteAll(live.clientFd, triggerBytes.data(), triggerBytes.size());
        if (ReadFrame(live.clientFd, frame) != JM_Message::kTypeStream4Response) Die("frame");
        const long long end = NowNs();
        return end - answering.sentNs.load();
    };
    auto fromOtherThread = [&] {
        other.Wake();
        if (ReadFrame(live.clientFd, frame) != JM_Message::kTypeStream4Response) Die("frame");
        const long long end = NowNs();
        return end - other.sentNs.load();
    };
    for (int i = 0; i < 100; ++i) {
        fromSessionThread();
        fromOtherThread();
    }

    CompareInTurn(state, {"other_thread", fromOtherThread}, {"session_thread", fromSessionThread},
                  /*referenceFirst=*/true);
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    if (host.SessionEnded()) state.SkipWithError("session ended");
}

BENCHMARK(BM_SendProtocolFrameSessionVsOtherThread)
    ->ArgName("log")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
