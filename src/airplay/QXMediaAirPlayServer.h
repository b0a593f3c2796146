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
// Threads: every operation from any thread. The lock guards the session table, the active
// set and the call record; it is never held while a session is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session/QXExport.h"

class IQXMediaPlaySession;
namespace JM_Message {
class JMMessageHeader;
}

class QX_EXPORT QXMediaAirPlayServer {
public:
    static constexpr std::int32_t kAirplayPort = 7000;

    QXMediaAirPlayServer();
    virtual ~QXMediaAirPlayServer();
    QXMediaAirPlayServer(const QXMediaAirPlayServer&) = delete;
    QXMediaAirPlayServer& operator=(const QXMediaAirPlayServer&) = delete;

    // Keeps the session by its peer address; a later session from the same address replaces
    // it. An expired reference is ignored.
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
    bool IsActive(const std::string& ip) const;
    std::size_t SessionCount() const;

    // Servers constructed in this process so far.
    static int ConstructedCount();

private:
    std::shared_ptr<IQXMediaPlaySession> FindSession(const std::string& ip) const;
    void Record(CallKind kind, const std::string& ip, std::int32_t type);
    bool SetActive(const std::string& ip, bool active);  // the previous state
    void SendStatus(const std::shared_ptr<IQXMediaPlaySession>& session,
                    const std::shared_ptr<JM_Message::JMMessageHeader>& request,
                    std::int32_t status, const char* detail);

    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<IQXMediaPlaySession>> sessions_;  // by peer address
    std::set<std::string> active_;                                        // peers with AirPlay on
    std::deque<Call> calls_;
};
