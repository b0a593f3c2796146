// The process-wide AirPlay server (function type 3). Sessions reach it through
// QX::Singleton<QXMediaAirPlayServer>: they register when their handshake goes out, hand it
// the AirPlay messages (codes 831-834) and end their peer's AirPlay function with Release.
//
// What it answers (docs/protocol.md, "Services"):
//   831 request  -> 832 AirplayResponseMessage: result 1 "airplay ready", the display's
//                   networks (the session's GetNetworkInfos), port 7000; the peer's AirPlay
//                   function is active from then on.
//   834 stop     -> 833 AirplayStatusMessage: status 0 "airplay stopped"; the function ends.
//   832, 833     -> recorded, no answer.
//   Release(ip)  -> when the peer's function was active: 833 with status 0 "airplay released".
// The reply copies the request's echo members. A message from a peer with no registered
// session, or an empty message, is dropped with a log line.
//
// Sessions that share a peer address: the server is told only the address, so each
// message and each Release of that address is handled for, and answered to, the newest
// session of the address that is registered and still running (registered before the
// message reached the server). Whether a session still runs the server asks the session
// itself: a session is a Thread of the utility library, whose Working() turns false when
// the host stops it or its thread ends (a session that is no Thread counts as running).
// The AirPlay state belongs to that session: it ends when the session's thread ends or the
// session goes away, and a newer session starts with none. A session that has ended stays
// in the table, never answered, until it is destroyed.
//
// Threads: every operation from any thread. The lock guards the session table, the active
// set and the call record; it is never held while a session is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "session/QXExport.h"

class IQXMediaPlaySession;
namespace JM_Message {
class JMMessageHeader;
}

class QX_VISIBLE QXMediaAirPlayServer {
public:
    static constexpr std::int32_t kAirplayPort = 7000;

    QXMediaAirPlayServer();
    virtual ~QXMediaAirPlayServer();
    QXMediaAirPlayServer(const QXMediaAirPlayServer&) = delete;
    QXMediaAirPlayServer& operator=(const QXMediaAirPlayServer&) = delete;

    // Keeps the session under its peer address, as the newest of that address (a session
    // registered again keeps its state and becomes the newest). An expired reference is
    // ignored.
    void RegisterSession(const std::weak_ptr<IQXMediaPlaySession>& session);
    void TryParse(const std::string& ip,
                  const std::shared_ptr<JM_Message::JMMessageHeader>& message);
    // Ends the AirPlay function of that peer.
    void Release(const std::string& ip);

    // What reached the server, oldest first, the last kCallRecordLimit calls (for tests and
    // diagnostics).
    static constexpr std::size_t kCallRecordLimit = 1024;
    enum class CallKind { RegisterSession, TryParse, Release };
    struct Call {
        CallKind kind;
        std::string ip;
        std::int32_t type = 0;  // message type code for TryParse, otherwise 0
    };
    std::vector<Call> Calls() const;
    // Whether a registered running session of that address has its AirPlay function on.
    bool IsActive(const std::string& ip) const;
    // Registered sessions that still exist.
    std::size_t SessionCount() const;

    // Servers constructed in this process so far.
    static int ConstructedCount();

private:
    struct Registration {
        std::weak_ptr<IQXMediaPlaySession> session;
        bool active = false;  // its AirPlay function is on
    };
    using Registrations = std::vector<Registration>;  // of one address, oldest first
    // Sessions locked under the lock, let go only after it is released: the last reference
    // to a session may be among them, and its destructor joins its thread, which may be
    // waiting for the lock.
    using Held = std::vector<std::shared_ptr<IQXMediaPlaySession>>;

    // The newest registered session of `ip` that still exists and runs, and its entry's
    // index; null when there is none. Drops the entries of gone sessions, and ends the
    // AirPlay state of sessions that no longer run.
    std::shared_ptr<IQXMediaPlaySession> NewestLocked(const std::string& ip, std::size_t& index,
                                                      Held& held) QX_REQUIRES(mutex_);
    void Record(CallKind kind, const std::string& ip, std::int32_t type);
    void SendStatus(const std::shared_ptr<IQXMediaPlaySession>& session,
                    const std::shared_ptr<JM_Message::JMMessageHeader>& request,
                    std::int32_t status, const char* detail);

    mutable QX::Mutex mutex_;
    std::map<std::string, Registrations> sessions_ QX_GUARDED_BY(mutex_);  // by peer address
    std::deque<Call> calls_ QX_GUARDED_BY(mutex_);
};
