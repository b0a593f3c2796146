// What the session tests share: a loopback TCP pair (the session gets the accepted end, a
// WireClient the other), a recording host (IQXMediaPlayClient with stream-play clients), a
// driven SysClock, and a fixture that builds a session on the simulated system.
#pragma once

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/GlogCapture.h"
#include "common/LoopbackPair.h"
#include "common/WireTestClient.h"
#include "message/JMMessage.h"
#include "platform/System.h"
#include "platform/sim/SimNetwork.h"
#include "session/IQXMediaPlayClient.h"
#include "session/IQXMediaStreamPlayService.h"
#include "session/QXMediaPlaySession.h"
#include "utils/PosixSockets.h"
#include "utils/SysClock.h"

using JM_Message::JMMessageHeader;

// Reaches the session's private routing and handshake check, for the cases the wire cannot
// produce (a code carried by an object of another class). Use on a session whose thread is
// not running.
class QXMediaPlaySessionTestPeer {
public:
    static void Route(QXMediaPlaySession& s, const std::shared_ptr<JMMessageHeader>& m) {
        s.TryParse(m);
    }
    static bool ProcessHandshark(QXMediaPlaySession& s, long long now) {
        return s.ProcessHandshark(now);
    }
};

namespace test {

// SysClock driven by the test: fixed until Set moves it.
class DrivenClock {
public:
    explicit DrivenClock(long long start = 1000000) {
        Now().store(start);
        SysClock::SetSourceForTesting(&Read);
    }
    ~DrivenClock() { SysClock::SetSourceForTesting(nullptr); }
    DrivenClock(const DrivenClock&) = delete;
    DrivenClock& operator=(const DrivenClock&) = delete;

    void Set(long long t) { Now().store(t); }
    long long Get() const { return Now().load(); }

private:
    static std::atomic<long long>& Now() {
        static std::atomic<long long> now{0};
        return now;
    }
    static long long Read() { return Now().load(); }
};

using qxtest::LoopbackPair;

// A connected pair for a session; see qxtest::ConnectLoopback. A failure fails the test.
inline LoopbackPair MakeLoopbackPair(const char* clientIp = nullptr, int receiveBuffer = 0) {
    LoopbackPair pair;
    const std::string failed = qxtest::ConnectLoopback(pair, {clientIp, receiveBuffer});
    EXPECT_EQ(failed, "");
    return pair;
}

// The host's client object of one stream-play function.
class StreamClient : public IQXMediaStreamPlayClient {
public:
    void OnStreamPlayMessage(int funcType, const std::shared_ptr<JMMessageHeader>& m) override {
        std::lock_guard<std::mutex> guard(mutex_);
        received_.push_back({funcType, m ? m->type : 0});
    }
    std::vector<std::pair<int, int>> Received() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, int>> received_;  // (funcType, message type)
};

enum class HostEvent { SessionExit, SessionDisconnected, CreateClient, ReleaseClient };

struct HostCall {
    HostEvent event;
    int funcType = 0;
    bool namedFunc = false;  // the call named a function object
};

// A host that records its callbacks (and logs each as "TestHost::<callback>: <type>", so
// they appear in the log timeline beside the library's own lines). For a stream-play
// function it registers a StreamClient on OnCreateClient and drops it on OnReleaseClient.
class RecordingHost : public IQXMediaPlayClient {
public:
    static constexpr int kAny = -1000;

    void OnSessionExit() override {
        LOG(INFO) << "TestHost::OnSessionExit";
        Record({HostEvent::SessionExit, 0, false});
    }
    void OnSessionDisconnected() override {
        LOG(INFO) << "TestHost::OnSessionDisconnected";
        Record({HostEvent::SessionDisconnected, 0, false});
    }
    void OnCreateClient(const FuncClientInfo& info) override {
        LOG(INFO) << "TestHost::OnCreateClient: " << info.funcType;
        auto service = std::dynamic_pointer_cast<IQXMediaStreamPlayService>(info.func.lock());
        if (service && registerClients.load()) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                services_[info.funcType] = service;
            }
            service->RegisterClient(&streams_[info.funcType == 5 ? 1 : 0]);
        }
        Record({HostEvent::CreateClient, info.funcType, !info.func.expired()});
    }
    void OnReleaseClient(const FuncClientInfo& info) override {
        LOG(INFO) << "TestHost::OnReleaseClient: " << info.funcType;
        if (auto service = std::dynamic_pointer_cast<IQXMediaStreamPlayService>(info.func.lock())) {
            service->RegisterClient(nullptr);
        } else if (dropOnUnnamed.load()) {
            std::vector<std::shared_ptr<IQXMediaStreamPlayService>> matching;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                for (auto& entry : services_) {
                    if (info.funcType == 0 || info.funcType == entry.first) {
                        if (auto s = entry.second.lock()) matching.push_back(s);
                    }
                }
            }
            for (auto& s : matching) s->RegisterClient(nullptr);
        }
        if (onRelease) onRelease(info);
        Record({HostEvent::ReleaseClient, info.funcType, !info.func.expired()});
    }

    std::vector<HostCall> Calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    std::size_t Count(HostEvent event, int funcType = kAny) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return CountLocked(event, funcType);
    }
    bool WaitCount(HostEvent event, int funcType, std::size_t atLeast,
                   std::chrono::milliseconds timeout = kWait) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return CountLocked(event, funcType) >= atLeast; });
    }
    // Release types in call order.
    std::vector<int> Releases() const {
        std::vector<int> out;
        for (const HostCall& c : Calls()) {
            if (c.event == HostEvent::ReleaseClient) out.push_back(c.funcType);
        }
        return out;
    }
    StreamClient& Stream(int funcType) { return streams_[funcType == 5 ? 1 : 0]; }

    // Set before the session starts.
    std::atomic<bool> registerClients{true};
    // Whether a release that names no function object drops the matching clients; a host
    // that keeps them makes each function give its client up itself.
    std::atomic<bool> dropOnUnnamed{true};
    std::function<void(const FuncClientInfo&)> onRelease;

private:
    void Record(HostCall call) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            calls_.push_back(call);
        }
        changed_.notify_all();
    }
    std::size_t CountLocked(HostEvent event, int funcType) const {
        std::size_t n = 0;
        for (const HostCall& c : calls_) {
            if (c.event == event && (funcType == kAny || c.funcType == funcType)) ++n;
        }
        return n;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HostCall> calls_;
    std::map<int, std::weak_ptr<IQXMediaStreamPlayService>> services_;
    StreamClient streams_[2];
};

// A session on the simulated system, connected to a WireClient over loopback TCP.
class SessionTest : public ::testing::Test {
protected:
    static constexpr int kMarker = 99;  // a function type nothing serves: a no-op release
    static constexpr const char* kStart = "QXMediaPlaySession::WorkingFunc: Session thread start";
    static constexpr const char* kStop = "QXMediaPlaySession::WorkingFunc: Session thread stop";

    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        platform::sim::SimNetwork::Reset();
        PrepareSystem();
        LoopbackPair pair = MakeLoopbackPair();
        unsigned int socket = static_cast<unsigned int>(pair.hostFd);
        session = std::make_shared<QXMediaPlaySession>(&host, socket, pair.addr);
        client = std::make_unique<WireClient>(pair.clientFd);
    }

    // Sets up the simulated system before the session (and its netcom SDK) exists.
    virtual void PrepareSystem() {}

    void TearDown() override {
        if (session) session->Stop();
        session.reset();
        client.reset();
        clock_.reset();
    }

    // Drives SysClock from here on; back to the real clock after the session has stopped.
    DrivenClock& Clock() {
        if (!clock_) clock_ = std::make_unique<DrivenClock>();
        return *clock_;
    }

    void Start() {
        session->Start();
        ASSERT_TRUE(logs.WaitForText(kStart));
    }

    // Returns once the session thread has handled one more marker release, that is, has run
    // steps 1-4 of a pass begun after this call.
    bool Pass() {
        const std::size_t before = host.Count(HostEvent::ReleaseClient, kMarker);
        session->CloseService(kMarker);
        return host.WaitCount(HostEvent::ReleaseClient, kMarker, before + 1);
    }
    // Two passes: the whole first pass, its handshake check included, has run.
    bool FullPass() { return Pass() && Pass(); }

    GlogCapture logs;  // first: outlives the session's last lines
    RecordingHost host;
    std::shared_ptr<QXMediaPlaySession> session;
    std::unique_ptr<WireClient> client;

private:
    std::unique_ptr<DrivenClock> clock_;
};

}  // namespace test
