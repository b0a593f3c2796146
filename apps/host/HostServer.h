// The host process's server: accepts TCP connections, runs one QXMediaPlaySession per
// connection (owned by std::shared_ptr, sent the handshake request as it is accepted, its
// thread started once no connection waits to be accepted), implements the host callbacks,
// and stops sessions from its own thread.
//
// Threads: Run() is the accept loop (the main thread); it alone creates, starts, stops and
// destroys sessions. The session callbacks arrive on the session threads (or on whichever
// thread a function service calls from); they only queue work for the accept loop (an ended
// session) or touch the per-session client table under its own lock. Nothing called from a
// session thread stops or destroys a session.
//
// Fair slots: no address holds more than --max-per-address sessions, nor more than
// --max-handshaking-per-address connections that have not answered the handshake; the host
// as a whole holds at most maxHandshaking of those. When the host is full, a connection from
// an address below its fair share (the session limit over the addresses present) takes the
// place of the session idle longest among the addresses above theirs; when the unanswered
// handshakes are at their limit, one from an address with fewer recent unanswered
// handshakes ("strikes") takes the place of the oldest one of the address with the most.
// A session whose peer takes no output for stalledOutputMs while output waits, or holds an
// incomplete frame for partialFrameMs, is dropped. Each of these is one log line. A session
// that has ended counts against no limit, even before the accept loop has dropped it.
//
// Locks: the server's mutex_ may be held while a session's client-table lock is taken
// (ClientCount), never the other way round; the client-table lock may be held while a
// function's RegisterClient takes the function's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "session/IQXMediaPlayClient.h"
#include "session/IQXMediaStreamPlayClient.h"
#include "utils/PosixSockets.h"

class QXMediaPlaySession;

namespace qxhost {

struct ServerOptions {
    std::string listenAddress = "0.0.0.0";
    int port = 18851;
    int maxSessions = 64;
    // Fair slots: no one address may hold more sessions than this, nor more connections
    // that have not answered the handshake yet, so one address cannot lock the others out.
    int maxPerAddress = 16;
    int maxHandshakingPerAddress = 4;
    // Connections of all addresses that have not answered the handshake; 0: half of
    // maxSessions, at least maxHandshakingPerAddress.
    int maxHandshaking = 0;
    // At the unanswered-handshake limit, a connection that has not answered for this long may
    // give way to a newcomer of an address with no more recent unanswered handshakes.
    int handshakeGraceMs = 1000;
    // A peer that takes no byte of its queued output for this long is dropped.
    int stalledOutputMs = 30000;
    // A frame whose first byte arrived this long ago and that is still incomplete ends its
    // connection.
    int partialFrameMs = 5000;
    // The process's budget for queued output and input buffers (platform/MemoryBudget.h);
    // the server sets it when it is constructed.
    std::size_t memoryBudget = 64u * 1024 * 1024;
    std::string handshakeName = "qxmp-host";  // first handshake text
    std::string handshakeVersion;             // second handshake text
};

// What the host has done since it started, for a metrics reader; see HostServer::Counters.
struct HostCounters {
    std::size_t sessions = 0;         // live sessions now (ended ones not counted)
    std::size_t handshaking = 0;      // of them, not yet answered the handshake
    std::uint64_t sessionsTotal = 0;  // sessions started since the host began
    std::uint64_t refusedFull = 0;    // host full, no session to take the place of
    std::uint64_t refusedPerAddress = 0;
    std::uint64_t refusedHandshakingPerAddress = 0;
    std::uint64_t refusedHandshaking = 0;   // the host-wide unanswered-handshake limit
    std::uint64_t refusedStart = 0;         // the session could not start (threads, memory)
    std::uint64_t evictedIdle = 0;          // taken for a client below its fair share
    std::uint64_t evictedHandshaking = 0;   // unanswered, taken for a cleaner address
    std::uint64_t droppedStalled = 0;       // the peer took no output for stalledOutputMs
    std::uint64_t droppedPartialFrame = 0;  // a frame incomplete for partialFrameMs
    std::size_t memoryInUse = 0;            // bytes charged to the memory budget now
    std::size_t memoryPeak = 0;             // the most since the host last gave memory back
    std::size_t memoryBudget = 0;
};

class HostServer;

// The host's client object for one stream-play function of one session.
class StreamPlayClient : public IQXMediaStreamPlayClient {
public:
    StreamPlayClient(std::uint64_t sessionId, int funcType)
        : sessionId_(sessionId), funcType_(funcType) {}
    void OnStreamPlayMessage(int funcType,
                             const std::shared_ptr<JM_Message::JMMessageHeader>& message) override;

private:
    std::uint64_t sessionId_;
    int funcType_;
};

// The callback object of one session.
class SessionCallbacks : public IQXMediaPlayClient {
public:
    SessionCallbacks(HostServer& server, std::uint64_t id, std::string peer)
        : server_(server), id_(id), peer_(std::move(peer)) {}

    void OnSessionExit() override;
    void OnSessionDisconnected() override;
    void OnCreateClient(const FuncClientInfo& info) override;
    void OnReleaseClient(const FuncClientInfo& info) override;

    // Unregisters every client still registered (the session is going away).
    void ReleaseAll();
    // Stream-play clients now registered.
    std::size_t ClientCount();

private:
    struct Registration {
        std::weak_ptr<IQXFuncBase> func;
        std::unique_ptr<StreamPlayClient> client;
    };

    HostServer& server_;
    std::uint64_t id_;
    std::string peer_;
    QX::Mutex mutex_;
    std::multimap<int, Registration> clients_ QX_GUARDED_BY(mutex_);  // by function type
};

class HostServer {
public:
    explicit HostServer(ServerOptions options);
    ~HostServer();

    // Binds and listens; false with a log line when the address cannot be used.
    bool Listen();
    // The port actually bound (useful with port 0).
    int BoundPort() const { return boundPort_; }
    // Accepts and serves until RequestShutdown; then stops every session. Returns 0, or 1
    // when the loop failed. Call once, after Listen.
    int Run();
    // Safe from any thread and from a signal handler (an atomic store and an eventfd write).
    void RequestShutdown();

    // From the session callbacks (session threads): have the accept loop stop and drop it.
    void EndSession(std::uint64_t id, const char* why);

    // Sessions the host holds (an ended one until the accept loop has dropped it).
    std::size_t SessionCount();
    // The session limits of `limits` (maxSessions, maxPerAddress, maxHandshakingPerAddress,
    // maxHandshaking), changed while the host runs (a reload of its configuration): they hold
    // for the connections accepted from then on. Any thread.
    void SetLimits(const ServerOptions& limits);
    // How long ago the accept loop last went round (it does at least once a second while it
    // runs); for the watchdog. Any thread.
    std::chrono::milliseconds SinceLoopPass() const;
    // Test seam, for the watchdog's test: the accept loop stands still for `span` on its
    // next pass (qxmp-host --simulate, the scenario event stall-host). Any thread.
    void StallLoop(std::chrono::milliseconds span);
    // Stream-play clients registered across all sessions.
    std::size_t ClientCount();
    // The host's figures now; any thread.
    HostCounters Counters();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::unique_ptr<SessionCallbacks> callbacks;  // outlives the session
        std::shared_ptr<QXMediaPlaySession> session;
        std::string peer;  // the session's peer address
        Clock::time_point started;
        bool ended = false;  // told by a callback; no longer counts against any limit
    };
    // Recent unanswered handshakes of an address, decaying with time.
    struct Strikes {
        double value = 0;
        Clock::time_point at;
    };
    struct Admission {
        std::string refusal;  // the log line's text; empty: admitted
        std::uint64_t HostCounters::*counter = nullptr;
        // Sessions taken out to make room, with the log line of each.
        std::vector<std::pair<Entry, std::string>> evicted;
    };

    // Accepts the queued connections (a batch at most); false when accept is short of
    // resources and the listener should rest a moment.
    bool AcceptPending();
    // Admits the connection, makes its session and sends the handshake request; the
    // session's thread is started later (StartUnstarted).
    void Serve(int fd, sockaddr_storage& peer);
    // Starts the threads of the `most` oldest sessions Serve has made and not started; a
    // session that cannot start is dropped (it has said why).
    void StartUnstarted(std::size_t most);
    // Live sessions: all, unanswered, and of those from one address.
    struct Tally {
        int live = 0, handshaking = 0, fromPeer = 0, handshakingFromPeer = 0;
    };
    Tally Count(const std::string& ip) QX_REQUIRES(mutex_);
    // Whether a new connection from `ip` may have a session, making room if fairness says so.
    Admission Admit(const std::string& ip) QX_REQUIRES(mutex_);
    void TakeOut(std::map<std::uint64_t, Entry>::iterator it, std::string why, Admission& admission)
        QX_REQUIRES(mutex_);
    // The fair-slot choices, under mutex_: the session to take out, or sessions_.end().
    std::map<std::uint64_t, Entry>::iterator IdleVictim(const std::string& ip, std::string& why)
        QX_REQUIRES(mutex_);
    std::map<std::uint64_t, Entry>::iterator HandshakeVictim(const std::string& ip,
                                                             std::string& why) QX_REQUIRES(mutex_);
    double StrikesOf(const std::string& ip, Clock::time_point now);
    void Strike(const std::string& ip, Clock::time_point now);
    // Stops and destroys sessions taken out of the table (accept loop, no lock held).
    void Drop(std::vector<Entry>& entries);
    // Drops the sessions whose peer stalls or holds an incomplete frame too long.
    void DropStuck();
    // Gives freed memory back to the system once the budget's use has fallen.
    void TrimIfFallen();
    int HousekeepingMs() const;
    void ReapEnded();
    void StopAll();
    void Wake();

    ServerOptions options_;  // the limits under mutex_ (SetLimits), the rest fixed
    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd: shutdown requests and ended sessions
    int boundPort_ = 0;
    std::atomic<bool> shutdown_{false};
    std::uint64_t nextId_ = 1;  // accept loop only
    // Sessions whose handshake request went out and whose thread has not been started,
    // oldest first. Accept loop only.
    struct Unstarted {
        std::uint64_t id;
        Clock::time_point accepted;
    };
    std::deque<Unstarted> unstarted_;
    std::map<std::string, Strikes> strikes_;                    // accept loop only
    Clock::time_point lastTrim_;                                // accept loop only
    std::atomic<std::chrono::steady_clock::rep> lastLoopPass_;  // steady_clock ticks
    std::atomic<std::chrono::milliseconds::rep> stallMs_{0};

    QX::Mutex mutex_;
    std::map<std::uint64_t, Entry> sessions_ QX_GUARDED_BY(mutex_);
    std::vector<std::uint64_t> ended_ QX_GUARDED_BY(mutex_);
    HostCounters counters_ QX_GUARDED_BY(mutex_);
};

}  // namespace qxhost
