// The library inside a host of someone else's making, used the way its interface describes:
// the host accepts TCP connections on loopback and runs one session per connection (created,
// started, sent the handshake), each session with its own netcom SDK; it stops and drops a
// session when the session reports its end and whenever it sees fit, and every session's
// end takes the process-wide netcom service with it, so the service is made anew again and
// again. Meanwhile the display board is plugged, unplugged, plugged again (each time with
// another address and network name) and its reads fail now and then, also while no service
// exists to hear of it. Clients keep asking for the networks (851) and the test holds each
// answer (852) to what the board did: the board's record, exactly as the board gave it, in
// every reply while the board is present and has answered, in none after its removal, and
// back within 10 s of its return.
//
// All of it runs on the simulated system with the core's clock driven by the test, so 40 s
// of the system's time (refreshes, retries, timeouts, the pause after an arrival) pass in a
// few seconds.
#include <arpa/inet.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/SimNetworkWorld.h"
#include "common/WireTestClient.h"
#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "netcom/NetcomTestSupport.h"
#include "platform/sim/SimNetwork.h"
#include "session/IQXMediaPlayClient.h"
#include "session/QXMediaPlaySession.h"
#include "session/QXSingleton.h"

namespace {

using namespace netcomtest;
using namespace JM_Message;
using platform::ClockNow;
using platform::ClockTime;
using platform::sim::SimHid;
using platform::sim::SimMcu;

// glibc's mktime (called by glog for every line) re-reads an unset TZ under a lock that
// ThreadSanitizer cannot see; a set TZ is left alone.
const bool kTimeZoneSet = ::setenv("TZ", "UTC", 0) == 0;

// The host adapter that leads to the board (the board lists its MAC), and one that does not.
constexpr const char* kBoardSideMac = "00:1a:2b:3c:4d:5e";
constexpr const char* kBoardSideIp = "192.168.1.10";
constexpr const char* kOtherIp = "10.0.0.2";

// How long after the board's return its record must be back in every reply.
constexpr std::chrono::milliseconds kReturnBound{10000};
// How long a departed board's record may still be answered: the removal may come while no
// service exists to hear it (every session's end destroys the service, the next refresh
// makes it anew: up to 1500 ms), the next service then finds no board, and each SDK's next
// refresh (up to 1500 ms more) drops the record; the rest is room for a loaded machine.
// Counted from the removal, or from the first session the host makes after it when there
// was none (its SDK makes the service).
constexpr std::chrono::milliseconds kDepartureBound{5000};

// ---------------------------------------------------------------------------------------
// The host.

class OutsideHost;

// The callbacks of one session. An end is handed to the host's own thread, which stops and
// drops the session there: a callback never stops its own session.
class SessionCallbacks : public IQXMediaPlayClient {
public:
    SessionCallbacks(OutsideHost& host, int id) : host_(host), id_(id) {}
    void OnSessionExit() override;
    void OnSessionDisconnected() override;
    void OnCreateClient(const FuncClientInfo&) override {}
    void OnReleaseClient(const FuncClientInfo&) override {}

private:
    OutsideHost& host_;
    const int id_;
};

class OutsideHost {
public:
    OutsideHost() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    // The host's shut-down: no more connections, every session stopped and dropped, the
    // AirPlay server released.
    ~OutsideHost() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        DropAll();
        if (listener_ >= 0) ::close(listener_);
        QX::Singleton<QXMediaAirPlayServer>::ReleaseInstance();
    }

    std::uint16_t Port() const { return port_; }

    // Drops one session of the host's choosing; false when none runs.
    bool DropOne(std::mt19937& random) {
        Entry entry;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (sessions_.empty()) return false;
            auto it = sessions_.begin();
            std::advance(it, static_cast<long>(random() % sessions_.size()));
            entry = std::move(it->second);
            sessions_.erase(it);
        }
        Drop(entry);
        return true;
    }

    void DropAll() {
        std::map<int, Entry> all;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            all.swap(sessions_);
        }
        for (auto& item : all) Drop(item.second);
    }

    void NoteEnded(int id) {
        std::lock_guard<std::mutex> guard(mutex_);
        ended_.push_back(id);
    }

    int Made() const { return made_.load(); }
    // When the host made its first session after `time`; ClockTime::max() when it has not.
    ClockTime FirstMadeAfter(ClockTime time) const {
        std::lock_guard<std::mutex> guard(mutex_);
        for (ClockTime made : madeAt_)
            if (made > time) return made;
        return ClockTime::max();
    }
    int DroppedOnTheirEnd() const { return droppedOnEnd_.load(); }

private:
    struct Entry {
        std::shared_ptr<SessionCallbacks> callbacks;
        std::shared_ptr<QXMediaPlaySession> session;
    };

    // Stop, then let go: the session first, its callbacks after it.
    static void Drop(Entry& entry) {
        if (entry.session) entry.session->Stop();
        entry.session.reset();
        entry.callbacks.reset();
    }

    void Run() {
        while (!stop_.load()) {
            DropEnded();
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1) continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd =
                ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Accept(fd, reinterpret_cast<sockaddr&>(peer));
        }
    }

    void Accept(int fd, sockaddr& peer) {
        const int id = ++made_;
        Entry entry;
        entry.callbacks = std::make_shared<SessionCallbacks>(*this, id);
        unsigned int socket = static_cast<unsigned int>(fd);
        entry.session = std::make_shared<QXMediaPlaySession>(entry.callbacks.get(), socket, peer);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            madeAt_.push_back(ClockNow());
        }
        if (!entry.session->Start()) {
            Drop(entry);  // closes the connection
            return;
        }
        entry.session->SendHandshark("OutsideHost", "1.0");
        std::lock_guard<std::mutex> guard(mutex_);
        sessions_[id] = std::move(entry);
    }

    void DropEnded() {
        std::vector<Entry> ended;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (int id : ended_) {
                auto it = sessions_.find(id);
                if (it == sessions_.end()) continue;  // dropped by the host already
                ended.push_back(std::move(it->second));
                sessions_.erase(it);
            }
            ended_.clear();
        }
        for (Entry& entry : ended) {
            Drop(entry);
            ++droppedOnEnd_;
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<int, Entry> sessions_;  // guarded by mutex_
    std::vector<int> ended_;         // guarded by mutex_
    std::vector<ClockTime> madeAt_;  // guarded by mutex_; in order
    std::atomic<int> made_{0};
    std::atomic<int> droppedOnEnd_{0};
};

void SessionCallbacks::OnSessionExit() {
    host_.NoteEnded(id_);
}
void SessionCallbacks::OnSessionDisconnected() {
    host_.NoteEnded(id_);
}

// ---------------------------------------------------------------------------------------
// The clients.

class Client {
public:
    // Connects and answers the handshake; false when the host did not take it.
    bool Connect(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        wire_ = std::make_unique<test::WireClient>(fd);
        auto request = wire_->ReceiveAs<HandsharkReqMessage>(std::chrono::seconds(10));
        if (!request) {
            wire_.reset();
            return false;
        }
        auto reply = test::Make<HandsharkRspMessage>(kTypeHandsharkRsp);
        reply->major = 1;
        if (!wire_->Send(reply)) wire_.reset();
        return wire_ != nullptr;
    }

    bool Connected() const { return wire_ != nullptr; }

    // One network-information round trip; null when the session went away meanwhile.
    std::shared_ptr<MirrorResponseMessage> Ask(int echoId) {
        auto request = test::Make<JMSessionMessage>(kTypeNetworkInfoRequest);
        request->echoId = echoId;
        if (!wire_->Send(request)) {
            wire_.reset();
            return nullptr;
        }
        for (;;) {
            auto reply = wire_->Receive(std::chrono::seconds(10));
            if (!reply) {
                wire_.reset();  // closed by the host, or no answer at all
                return nullptr;
            }
            auto networks = std::dynamic_pointer_cast<MirrorResponseMessage>(reply);
            if (networks && networks->echoId == echoId) return networks;
        }
    }

    // The app's exit notice: the session reports its end, and the host drops it.
    void Exit() {
        if (wire_) wire_->Send(test::Make<JMSessionMessage>(kTypeAppExit));
        wire_.reset();
    }
    void Leave() { wire_.reset(); }

private:
    std::unique_ptr<test::WireClient> wire_;
};

// ---------------------------------------------------------------------------------------
// What the board did, and what a reply may carry because of it.

struct BoardRecord {
    std::string ip;
    std::string name;
};

class BoardHistory {
public:
    void Plugged(const BoardRecord& record, ClockTime at) {
        cycles_.push_back(Cycle{{Version{record, ClockTime::max()}}, at, ClockTime::max()});
    }
    void Unplugged(ClockTime at) { cycles_.back().unpluggedAt = at; }
    // The board's network changes while its reads fail (the service can learn of it only
    // once it reads the board again).
    void FaultBegins(const BoardRecord* changed) {
        faultActive_ = true;
        if (changed != nullptr)
            cycles_.back().versions.push_back(Version{*changed, ClockTime::max()});
    }
    void FaultEnds(ClockTime at) {
        faultActive_ = false;
        faultEndedAt_ = at;
        std::vector<Version>& versions = cycles_.back().versions;
        for (std::size_t i = 0; i + 1 < versions.size(); ++i)
            if (versions[i].supersededDue == ClockTime::max())
                versions[i].supersededDue = at + kReturnBound;
    }

    bool Present() const {
        return !cycles_.empty() && cycles_.back().unpluggedAt == ClockTime::max();
    }

    // What is wrong with `reply` to a request sent at `sent` and answered at `answered`;
    // empty when nothing is. `hostMadeAfter` gives when the host made its first session
    // after a time (ClockTime::max() when it has not).
    template <class FirstSessionAfter>
    std::string Judge(const MirrorResponseMessage& reply, ClockTime sent, ClockTime answered,
                      FirstSessionAfter hostMadeAfter) const {
        std::vector<const JMNetworkItem*> records;
        bool boardSideAdapter = false;
        bool otherAdapter = false;
        for (const JMNetworkItem& item : reply.networks) {
            if (item.type == -1) records.push_back(&item);
            if (item.type == 0 && item.ip == kBoardSideIp) boardSideAdapter = true;
            if (item.type == 0 && item.ip == kOtherIp) otherAdapter = true;
        }
        if (!otherAdapter) return "the host's other adapter is missing";
        if (records.size() > 1) return "more than one board record";
        if (records.size() == 1) {
            const JMNetworkItem& record = *records.front();
            if (boardSideAdapter) return "the board record beside the adapter it stands for";
            const Cycle* cycle = nullptr;
            const Version* version = nullptr;
            for (const Cycle& c : cycles_) {
                for (const Version& v : c.versions) {
                    if (v.record.ip != record.ip || v.record.name != record.name) continue;
                    cycle = &c;
                    version = &v;
                }
            }
            if (version == nullptr || cycle->pluggedAt > answered)
                return "a board record the board never gave: " + record.ip + " " + record.name;
            if (cycle->unpluggedAt != ClockTime::max()) {
                const ClockTime seen =
                    std::max(cycle->unpluggedAt, hostMadeAfter(cycle->unpluggedAt));
                if (seen != ClockTime::max() && sent >= seen + kDepartureBound)
                    return "the record of a board removed " + Ms(sent - cycle->unpluggedAt) +
                           " before: " + record.ip;
            }
            if (sent >= version->supersededDue)
                return "the board's earlier network " +
                       Ms(sent - (version->supersededDue - kReturnBound)) +
                       " after its reads came back: " + record.ip;
            return std::string();
        }
        if (!Present() || faultActive_) return std::string();
        const Cycle& current = cycles_.back();
        if (current.pluggedAt > sent) return std::string();
        const ClockTime due = std::max(current.pluggedAt, faultEndedAt_) + kReturnBound;
        if (sent >= due)
            return "no board record " + Ms(sent - std::max(current.pluggedAt, faultEndedAt_)) +
                   " after the board's return (or the end of its read faults)";
        return std::string();
    }

    static std::string Ms(ClockTime::duration span) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) +
               " ms";
    }

private:
    struct Version {
        BoardRecord record;
        ClockTime supersededDue;  // no longer answered from then on; max() while current
    };
    struct Cycle {
        std::vector<Version> versions;  // oldest first
        ClockTime pluggedAt;
        ClockTime unpluggedAt;
    };
    std::vector<Cycle> cycles_;
    bool faultActive_ = false;
    ClockTime faultEndedAt_{};
};

// ---------------------------------------------------------------------------------------
// The run.

class OutsideHostTest : public NetcomFixture {
protected:
    void SetUp() override {
        // Thousands of sessions' progress lines would only fill the test's output.
        savedLogLevel_ = FLAGS_minloglevel;
        FLAGS_minloglevel = google::GLOG_WARNING;
        NetcomFixture::SetUp();
        platform::sim::SimNetwork::Reset();
        platform::sim::SimNetwork::SetAdapters(
            {simnet::SimAdapter(1)
                 .Mac(kBoardSideMac)
                 .Ip(std::string(kBoardSideIp) + "/24")
                 .Suffix("office.example"),
             simnet::SimAdapter(2).Ip(std::string(kOtherIp) + "/8").Suffix("lab.example")});
        start_ = ClockNow();
    }

    void TearDown() override {
        if (plugging_.valid()) plugging_.wait();
        host_.reset();
        NetcomFixture::TearDown();
        platform::sim::SimNetwork::Reset();
        FLAGS_minloglevel = savedLogLevel_;
    }

    // Plugs the board (with the arrival's notification, on a thread of its own: the
    // service's window procedure holds the notification for its 2000 ms pause, which passes
    // on the driven clock while the test goes on).
    void Plug(int cycle) {
        if (plugging_.valid()) plugging_.wait();
        BoardRecord record{"192.168.1." + std::to_string(50 + cycle),
                           "BoardNet" + std::to_string(cycle)};
        auto mcu = std::make_shared<SimMcu>();
        mcu->SetAnswers(Answers(record));
        mcu->SetRequestRecordLimit(64);
        mcu_ = mcu;
        history_.Plugged(record, ClockNow());
        plugging_ = std::async(std::launch::async, [this, mcu, cycle] {
            path_ = PlugBoard(mcu, /*notify=*/true, "7&" + std::to_string(cycle) + "b0a2d&0");
        });
    }

    void Unplug() {
        if (plugging_.valid()) plugging_.wait();
        history_.Unplugged(ClockNow());
        ASSERT_TRUE(SimHid::Unplug(path_, /*notify=*/true));
    }

    // Reads fail from now on, or work again; `change` makes the board take another address
    // and name meanwhile.
    void ReadFaults(bool on, bool change = false) {
        if (plugging_.valid()) plugging_.wait();
        platform::sim::SimHidFaults faults;
        faults.failReads = on;
        ASSERT_TRUE(SimHid::SetFaults(path_, faults));
        if (!on) {
            history_.FaultEnds(ClockNow());
            return;
        }
        if (!change) {
            history_.FaultBegins(nullptr);
            return;
        }
        const BoardRecord changed{"192.168.1." + std::to_string(100 + ++changes_),
                                  "ChangedNet" + std::to_string(changes_)};
        mcu_->SetAnswers(Answers(changed));
        history_.FaultBegins(&changed);
    }

    static SimMcu::Answers Answers(const BoardRecord& record) {
        SimMcu::Answers answers;
        answers.ip = record.ip;
        answers.networkName = record.name;
        answers.networkType = 1;
        answers.networkState = 3;
        answers.macs = {"00:1A:2B:3C:4D:5E"};
        return answers;
    }

    long long Elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ClockNow() - start_).count();
    }

    std::unique_ptr<OutsideHost> host_ = std::make_unique<OutsideHost>();
    BoardHistory history_;
    std::future<void> plugging_;
    std::string path_;
    std::shared_ptr<SimMcu> mcu_;
    int changes_ = 0;
    ClockTime start_;
    int savedLogLevel_ = 0;
};

TEST_F(OutsideHostTest, RepliesFollowTheBoardWhileSessionsAndServicesComeAndGo) {
    std::mt19937 random(20270102);
    std::vector<Client> clients(3);
    std::vector<std::string> violations;
    int asked = 0;
    int withRecord = 0;
    int withoutRecord = 0;
    const std::size_t startups = StartupCalls();

    // The board's story, in the system's time (ms); each step runs at the first tick at or
    // after its time.
    enum class Act {
        Plug,
        Unplug,
        FaultOn,
        ChangeInFault,
        FaultOff,
        Calm,
        Churn,
        Quiet,
        Resume,
        End
    };
    struct Step {
        long long at;
        Act act;
        int cycle;
    };
    const std::vector<Step> story = {
        {0, Act::Plug, 1},  // there before the first session
        // Sessions stay for a while, so one service lives through a read fault longer than
        // its first retry, and past the bound for the board's return after it.
        {6000, Act::Calm, 0},
        {7000, Act::ChangeInFault, 0},  // and the board's network changes meanwhile
        {13500, Act::FaultOff, 0},
        {24500, Act::Churn, 0},
        {25500, Act::Unplug, 0},  // removed while sessions run
        {29500, Act::Plug, 2},    // back, with another address and name
        {34500, Act::FaultOn, 0},
        {35000, Act::FaultOff, 0},
        {37500, Act::Quiet, 0},   // the host drops every session: no service exists
        {38000, Act::Unplug, 0},  // so nobody hears of this removal
        {41000, Act::Resume, 0},  // sessions again: a new service finds no board
        {48500, Act::Quiet, 0},
        {49000, Act::Plug, 3},  // plugged while no service exists
        {50000, Act::Resume, 0},
        {60000, Act::End, 0},
    };

    bool quiet = false;
    bool calm = false;
    std::size_t next = 0;
    for (int tick = 0; next < story.size(); ++tick) {
        while (next < story.size() && story[next].at <= Elapsed()) {
            const Step& step = story[next++];
            switch (step.act) {
                case Act::Plug:
                    Plug(step.cycle);
                    break;
                case Act::Unplug:
                    Unplug();
                    break;
                case Act::FaultOn:
                    ReadFaults(true);
                    break;
                case Act::ChangeInFault:
                    ReadFaults(true, /*change=*/true);
                    break;
                case Act::FaultOff:
                    ReadFaults(false);
                    break;
                case Act::Quiet:
                    quiet = true;
                    for (Client& c : clients) c.Leave();
                    host_->DropAll();
                    break;
                case Act::Resume:
                    quiet = false;
                    break;
                case Act::Calm:
                    calm = true;
                    break;
                case Act::Churn:
                    calm = false;
                    break;
                case Act::End:
                    break;
            }
        }
        if (next == story.size()) break;

        if (!quiet) {
            for (Client& client : clients) {
                if (!client.Connected() && !client.Connect(host_->Port())) continue;
                const ClockTime sent = ClockNow();
                const int echoId = ++asked;
                std::shared_ptr<MirrorResponseMessage> reply = client.Ask(echoId);
                if (!reply) continue;
                const ClockTime answered = ClockNow();
                bool carries = false;
                for (const JMNetworkItem& item : reply->networks) carries |= item.type == -1;
                ++(carries ? withRecord : withoutRecord);
                const std::string wrong = history_.Judge(
                    *reply, sent, answered,
                    [this](ClockTime after) { return host_->FirstMadeAfter(after); });
                if (!wrong.empty() && violations.size() < 20)
                    violations.push_back("at " + std::to_string(Elapsed()) + " ms: " + wrong);
            }
            // The host's choices and the clients' own: a session dropped, an app that
            // exits, a client that just leaves.
            if (!calm && tick % 5 == 4) host_->DropOne(random);
            if (!calm && tick % 7 == 6) clients[random() % clients.size()].Exit();
            if (!calm && tick % 11 == 10) clients[random() % clients.size()].Leave();
        }
        driventime::Pass(std::chrono::milliseconds(250));
    }

    EXPECT_TRUE(violations.empty()) << [&] {
        std::string all;
        for (const std::string& v : violations) all += "\n  " + v;
        return all + "\nservice log:" + ServiceLog();
    }();
    // The run did what it is for: many sessions, the service made anew many times, replies
    // with and without the board.
    EXPECT_GT(host_->Made(), 40);
    EXPECT_GT(host_->DroppedOnTheirEnd(), 5);
    EXPECT_GT(StartupCalls() - startups, 10u);
    EXPECT_GT(withRecord, 50);
    EXPECT_GT(withoutRecord, 20);
}

}  // namespace
