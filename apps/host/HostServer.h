// The host process's server: accepts TCP connections, runs one QXMediaPlaySession per
// connection (owned by std::shared_ptr, started, then sent the handshake request), implements
// the host callbacks, and stops sessions from its own thread.
//
// Threads: Run() is the accept loop (the main thread); it alone creates, starts, stops and
// destroys sessions. The session callbacks arrive on the session threads (or on whichever
// thread a function service calls from); they only queue work for the accept loop (an ended
// session) or touch the per-session client table under its own lock. Nothing called from a
// session thread stops or destroys a session.
//
// Locks: the server's mutex_ may be held while a session's client-table lock is taken
// (ClientCount), never the other way round; the client-table lock may be held while a
// function's RegisterClient takes the function's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
    std::string handshakeName = "qxmp-host";  // first handshake text
    std::string handshakeVersion;             // second handshake text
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
    std::multimap<int, Registration> clients_ GUARDED_BY(mutex_);  // by function type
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
    // Sessions started since the host started; any thread.
    std::uint64_t SessionsStarted() const { return sessionsStarted_.load(); }
    // The session limits, changed while the host runs (a reload of its configuration): they
    // hold for the connections accepted from then on. Any thread.
    void SetLimits(int maxSessions, int maxPerAddress, int maxHandshakingPerAddress);
    // How long ago the accept loop last went round (it does at least once a second while it
    // runs); for the watchdog. Any thread.
    std::chrono::milliseconds SinceLoopPass() const;
    // Test seam, for the watchdog's test: the accept loop stands still for `span` on its
    // next pass (qxmp-host --simulate, the scenario event stall-host). Any thread.
    void StallLoop(std::chrono::milliseconds span);
    // Stream-play clients registered across all sessions.
    std::size_t ClientCount();

private:
    struct Entry {
        std::unique_ptr<SessionCallbacks> callbacks;  // outlives the session
        std::shared_ptr<QXMediaPlaySession> session;
        std::string peer;  // the session's peer address
    };

    // Accepts the queued connections (a batch at most); false when accept is short of
    // resources and the listener should rest a moment.
    bool AcceptPending();
    void Serve(int fd, sockaddr_storage& peer);
    // Why a new connection from `ip` may not have a session (the log line's text), or empty.
    std::string RefusalFor(const std::string& ip);
    void ReapEnded();
    void StopAll();
    void Wake();

    ServerOptions options_;  // the limits under mutex_ (SetLimits), the rest fixed
    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd: shutdown requests and ended sessions
    int boundPort_ = 0;
    std::atomic<bool> shutdown_{false};
    std::uint64_t nextId_ = 1;  // accept loop only
    std::atomic<std::uint64_t> sessionsStarted_{0};
    std::atomic<std::chrono::steady_clock::rep> lastLoopPass_;  // steady_clock ticks
    std::atomic<std::chrono::milliseconds::rep> stallMs_{0};

    QX::Mutex mutex_;
    std::map<std::uint64_t, Entry> sessions_ GUARDED_BY(mutex_);
    std::vector<std::uint64_t> ended_ GUARDED_BY(mutex_);
};

}  // namespace qxhost
