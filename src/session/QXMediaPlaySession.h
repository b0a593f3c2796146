// One mobile client's session over one accepted TCP socket.
//
// The host creates it with its callback object, the socket and the peer's address, owns it
// through std::shared_ptr, starts its thread (Start), may send the handshake
// (SendHandshark), stops the thread (Stop) and only then lets go of the session. The session
// thread decodes and routes the client's messages, carries out queued releases of functions
// (one per pass), watches the 3000 ms handshake deadline, and ends on the host's Stop, a lost
// connection (OnSessionDisconnected) or a handshake timeout (OnSessionExit). It closes the
// socket when it ends.
//
// The thread waits on events, not on a clock: on its socket and on the connection's wake
// signal, which queued output, CloseService, SendHandshark and Stop raise. It sets a time
// limit on a wait only while a handshake is pending (the time left to its deadline) or a
// queued release is still waiting (none), so an idle session costs nothing between events.
//
// Threads:
//   - host threads: constructor, Start, Stop, SendHandshark, destructor. Stop first, and
//     never from inside a callback of this session; a destructor that finds the thread
//     still running stops it (with a warning) before anything is torn down.
//   - session thread: WorkingFunc and with it the session's set-up (its netcom SDK, whose
//     worker it also stops at the end), TryParse, the routing, the queued releases and the
//     handshake check. The app-exit flag lives on this thread only; the handshake-done
//     flag is written here and may be read anywhere (HandsharkDone).
//   - any thread (the outside AirPlay and stream-play libraries): IP, CloseService,
//     CreateClient, ReleaseClient, SendProtocolFrame, GetNetworkInfos.
//
// Shared state: the handshake send time is one atomic 64-bit value (written by the host's
// SendHandshark, read by the session thread). The two stream-play service pointers are set
// once each on the session thread and read by ReleaseClient on any thread; both sides go
// through std::atomic_load / std::atomic_store, so a reader sees empty or the whole service.
// mutex_ guards the pending-release list (held for one append or one removal) and the set-up
// state. The netcom SDK pointer is set and
// cleared by the session thread and read anywhere through std::atomic_load.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // sockaddr; before any windows.h
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "netinfo/NetworkInfo.h"
#include "platform/Mutex.h"
#include "session/IQXMediaPlayClient.h"
#include "session/IQXMediaPlaySession.h"
#include "session/QXExport.h"
#include "utils/DataBuffer.h"
#include "utils/TcpConnection.h"
#include "utils/Thread.h"

class QXNetcomSDK;
class QXMediaStreamPlayService;
class QXMediaPlaySessionTestPeer;

// What all sessions of the process have received and sent since it started, for a host's
// monitoring. A plain value.
struct QXSessionTraffic {
    std::uint64_t bytesIn = 0;   // received from clients
    std::uint64_t bytesOut = 0;  // frames handed to the connections to send
    // Frames sent, by message type code, for the codes sent at least once (ascending);
    // code -1 counts those outside 0 to 1023.
    std::vector<std::pair<int, std::uint64_t>> framesSent;
};

class QX_EXPORT QXMediaPlaySession : public Thread,
                                     public TcpConnection,
                                     public IQXMediaPlaySession,
                                     public std::enable_shared_from_this<QXMediaPlaySession> {
public:
    // `client` may be null (no callbacks are made then); it is not owned. The connection gets
    // 2147483647 as its output-queue limit (TcpConnection.h). Does not start the thread.
    QXMediaPlaySession(IQXMediaPlayClient* client, unsigned int& socket, sockaddr& addr);
    ~QXMediaPlaySession() override;

    QXMediaPlaySession(const QXMediaPlaySession&) = delete;
    QXMediaPlaySession& operator=(const QXMediaPlaySession&) = delete;

    // Starts the session thread. False, with one log line and nothing running, when the
    // session cannot run: its connection has no wake-up event, or the system refuses its
    // thread. The host then drops the session, which closes the connection. The thread sets
    // the session up (its netcom SDK) before it reads anything; when the SDK's worker cannot
    // start, it logs the same kind of line, closes the connection and ends with
    // OnSessionExit.
    bool Start() override;

    // Whether the client has answered the handshake; any thread.
    bool HandsharkDone() const { return handsharkDone_.load(std::memory_order_acquire); }

    std::string IP() override;
    void CloseService(int funcType) override;
    void CreateClient(const std::weak_ptr<IQXFuncBase>& func, int funcType) override;
    void ReleaseClient(const std::weak_ptr<IQXFuncBase>& func, int funcType) override;
    void SendProtocolFrame(const std::shared_ptr<JM_Message::JMMessageHeader>& message) override;
    std::list<NetworkInfo> GetNetworkInfos() override;

    // Each block of received bytes, from the connection on the session thread.
    void TryParse(std::shared_ptr<DataBuffer> buffer) override;

    // Registers the session with the AirPlay server and sends the handshake request (type 1)
    // with the two texts; the client then has 3000 ms to answer (type 3). Host thread.
    void SendHandshark(const std::string& first, const std::string& second);

    // Answers a network-information request (type 852). `request` may be of any class, or
    // empty.
    void SendNetworkInfos(const std::shared_ptr<JM_Message::JMMessageHeader>& request);

    // The process's totals so far; any thread.
    static QXSessionTraffic Traffic();

protected:
    void WorkingFunc() override;
    // Stop from another thread: clears Working(), wakes the loop out of its wait, joins.
    void StopBlocking() override;

private:
    friend class QXMediaPlaySessionTestPeer;

    // None: no thread has begun (a session driven without its thread sets up on first
    // need); Pending: Start launched the thread, which sets up; Ready; Failed: the SDK's
    // worker could not start; Ended: the thread has ended and let the SDK go.
    enum class SetUp { None, Pending, Ready, Failed, Ended };
    void SetSetUp(SetUp state);

    void LogRefusal(const std::string& why);
    // Creates the netcom SDK unless there is one; null with `failure` set when its worker
    // cannot start.
    std::shared_ptr<QXNetcomSDK> SetUpNetcomSdk(std::string& failure);
    // The SDK: null once the thread has ended or could not set up; waits while the thread
    // sets up; set up on the calling thread when no thread runs.
    std::shared_ptr<QXNetcomSDK> NetcomSdk();
    // Routes one decoded message by its type code.
    void TryParse(const std::shared_ptr<JM_Message::JMMessageHeader>& message);
    // False once the handshake is overdue.
    bool ProcessHandshark(long long now);
    // How long the loop's next wait may last: none while a queued release waits, else the
    // time left to the handshake deadline while one is pending or to the connection's own
    // (WaitLimitMilliSeconds), whichever comes first; otherwise no limit.
    unsigned long WaitMilliSeconds(bool releasePending);
    // `asked` is 0 (every function) or the function at hand.
    bool IsFuncMatch(int asked, int func);
    // Stream-play service 4 or 5, created on first use.
    std::shared_ptr<QXMediaStreamPlayService> StreamPlayService(int funcType)
        QX_REQUIRES(sessionThread_);

    // The thread that routes (the session thread; in tests, the one driving a session whose
    // thread does not run).
    QX::ThreadChecker sessionThread_;
    bool appExit_ QX_GUARDED_BY(sessionThread_) = false;
    std::atomic<bool> handsharkDone_{false};       // written on the session thread only
    std::atomic<long long> handsharkSendTime_{0};  // 0: no request sent
    std::atomic<bool> ended_{false};               // the thread ran and left its loop
    QX::Mutex mutex_;
    std::list<int> pendingReleases_ QX_GUARDED_BY(mutex_);  // function types, oldest first
    SetUp setUp_ QX_GUARDED_BY(mutex_) = SetUp::None;
    std::condition_variable setUpChanged_;  // setUp_ left Pending
    IQXMediaPlayClient* client_;            // not owned; may be null
    // Set by the session thread before it reads, cleared when it ends; any thread reads it
    // through std::atomic_load.
    std::shared_ptr<QXNetcomSDK> netcomSdk_;
    // Accessed through std::atomic_load / std::atomic_store only (see above).
    std::shared_ptr<QXMediaStreamPlayService> streamPlay4_;
    std::shared_ptr<QXMediaStreamPlayService> streamPlay5_;
};
