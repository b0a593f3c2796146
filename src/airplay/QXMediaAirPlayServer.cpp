/*
 * Keeps a table of weak session references by peer address and answers AirPlay requests and stops
 * through the newest running session of that address. TryParse and Release both ask NewestLocked
 * for that session under mutex_, change its active flag while the lock is held, and send the reply
 * once it is released. Each call is also entered in a bounded record, under a lock of its own, so
 * a record and the table change it belongs to are two separate steps.
 */
#include "airplay/QXMediaAirPlayServer.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "platform/Mutex.h"
#include "session/IQXMediaPlaySession.h"
#include "session/QXLog.h"
#include "utils/Thread.h"

using JM_Message::AirplayResponseMessage;
using JM_Message::AirplayStatusMessage;
using JM_Message::JMMessageHeader;
using JM_Message::JMNetworkItem;

namespace {
// Counts constructions only; the destructor does not lower it. Relaxed order is enough because no
// other data depends on the number.
std::atomic<int> gConstructed{0};
}

QXMediaAirPlayServer::QXMediaAirPlayServer() {
    gConstructed.fetch_add(1, std::memory_order_relaxed);
    QX_LOG("QXMediaAirPlayServer::QXMediaAirPlayServer", qxlog::kProgress) << "server created";
}

QXMediaAirPlayServer::~QXMediaAirPlayServer() {
    QX_LOG("QXMediaAirPlayServer::~QXMediaAirPlayServer", qxlog::kProgress) << "server destroyed";
}

int QXMediaAirPlayServer::ConstructedCount() {
    return gConstructed.load(std::memory_order_relaxed);
}

namespace {

// Compares ownership, not pointers, so it also works for expired references. It takes no strong
// reference, which could otherwise turn out to be the last one while the lock is held.
bool SameSession(const std::weak_ptr<IQXMediaPlaySession>& a,
                 const std::weak_ptr<IQXMediaPlaySession>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// A session is answered only while its thread runs: once the host stopped it or its
// connection ended, nothing it is handed reaches a client.
bool Running(const IQXMediaPlaySession& session) {
    // The cast looks at the object's real type at run time; a null result ends the test below
    // before Working() is called.
    const Thread* thread = dynamic_cast<const Thread*>(&session);
    return thread == nullptr || thread->Working();
}

}  // namespace

void QXMediaAirPlayServer::RegisterSession(const std::weak_ptr<IQXMediaPlaySession>& session) {
    // Held until the function returns, past the guard's block, so a session whose last reference
    // this becomes is destroyed without the lock. IP() is likewise called before locking.
    std::shared_ptr<IQXMediaPlaySession> strong = session.lock();
    if (!strong) {
        QX_LOG("QXMediaAirPlayServer::RegisterSession", qxlog::kProgress)
            << "session already gone, ignored";
        Record(CallKind::RegisterSession, std::string(), 0);
        return;
    }
    const std::string ip = strong->IP();
    {
        QX::MutexLock guard(mutex_);
        // Sessions that ended are dropped here, so the table follows the live sessions.
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // The sweep covers every address, while NewestLocked prunes only the one it is asked
            // for. erase hands back the next iterator, so the loop never steps from a removed
            // entry.
            Registrations& list = it->second;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [](const Registration& r) { return r.session.expired(); }),
                       list.end());
            it = list.empty() ? sessions_.erase(it) : std::next(it);
        }
        // Looked up after the sweep, which may have erased this address's list; operator[] then
        // makes an empty one.
        Registrations& list = sessions_[ip];
        // A known session is moved to the end with its flag: registering A in [A active, B] gives
        // [B, A active]. The entry is copied before the erase, which invalidates the iterator.
        Registration entry{session, false};
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (!SameSession(it->session, session)) continue;
            entry = *it;
            list.erase(it);
            break;
        }
        list.push_back(entry);
    }
    // Record locks mutex_ itself, so it has to come after the guard's block.
    Record(CallKind::RegisterSession, ip, 0);
    QX_LOG("QXMediaAirPlayServer::RegisterSession", qxlog::kProgress) << ip;
}

void QXMediaAirPlayServer::TryParse(const std::string& ip,
                                    const std::shared_ptr<JMMessageHeader>& message) {
    if (!message) {
        QX_LOG("QXMediaAirPlayServer::TryParse", qxlog::kProgress)
            << ip << " empty message, dropped";
        return;
    }
    // Recorded before the log line, so a reader who sees the line finds the record.
    Record(CallKind::TryParse, ip, message->type);
    QX_LOG("QXMediaAirPlayServer::TryParse", qxlog::kProgress) << ip << " type " << message->type;

    // Both are declared outside the block below, so the references they hold are dropped after the
    // guard.
    std::shared_ptr<IQXMediaPlaySession> session;
    Held held;
    {
        QX::MutexLock guard(mutex_);
        std::size_t index = 0;
        // The index is good only under this same lock, since other calls can erase or reorder
        // entries. A non-null session also means the address has a list, so sessions_[ip] adds no
        // empty one.
        session = NewestLocked(ip, index, held);
        if (session && message->type == JM_Message::kTypeAirplayRequest)
            sessions_[ip][index].active = true;
        if (session && message->type == JM_Message::kTypeAirplayStop)
            sessions_[ip][index].active = false;
    }
    if (!session) {
        QX_LOG("QXMediaAirPlayServer::TryParse", qxlog::kProgress)
            << "no session registered for " << ip << ", message dropped";
        return;
    }

    switch (message->type) {
        case JM_Message::kTypeAirplayRequest: {
            auto reply = std::make_shared<AirplayResponseMessage>();
            reply->type = JM_Message::kTypeAirplayResponse;
            reply->echoId = message->echoId;
            reply->echoText = message->echoText;
            reply->result = 1;
            reply->resultText = "airplay ready";
            reply->port = kAirplayPort;
            for (const NetworkInfo& info : session->GetNetworkInfos()) {
                reply->networks.push_back(JMNetworkItem{info.type, info.ip, info.name});
            }
            session->SendProtocolFrame(reply);
            break;
        }
        case JM_Message::kTypeAirplayStop:
            // A stop is answered even if the function was not active, unlike Release, which then
            // stays silent.
            SendStatus(session, message, 0, "airplay stopped");
            break;
        default:
            // 832 and 833 are the client's own notices; nothing to answer.
            break;
    }
}

void QXMediaAirPlayServer::Release(const std::string& ip) {
    Record(CallKind::Release, ip, 0);
    QX_LOG("QXMediaAirPlayServer::Release", qxlog::kProgress) << ip;
    std::shared_ptr<IQXMediaPlaySession> session;
    Held held;
    bool wasActive = false;
    {
        QX::MutexLock guard(mutex_);
        std::size_t index = 0;
        session = NewestLocked(ip, index, held);
        if (session) {
            // Read and cleared under one lock, so when two calls release the same active session
            // at once, only one sees true and sends the status.
            wasActive = sessions_[ip][index].active;
            sessions_[ip][index].active = false;
        }
    }
    if (session && wasActive) SendStatus(session, nullptr, 0, "airplay released");
}

std::vector<QXMediaAirPlayServer::Call> QXMediaAirPlayServer::Calls() const {
    QX::MutexLock guard(mutex_);
    return std::vector<Call>(calls_.begin(), calls_.end());
}

bool QXMediaAirPlayServer::IsActive(const std::string& ip) const {
    // Declared before the guard because locals are destroyed in reverse order: the lock goes
    // first, then the references.
    Held held;
    QX::MutexLock guard(mutex_);
    auto it = sessions_.find(ip);
    if (it == sessions_.end()) return false;
    // Looks at each active entry, not just the newest: an older running session with its flag on
    // makes this true even if a newer one has none.
    for (const Registration& r : it->second) {
        if (!r.active) continue;
        held.push_back(r.session.lock());
        if (held.back() && Running(*held.back())) return true;
    }
    return false;
}

std::size_t QXMediaAirPlayServer::SessionCount() const {
    QX::MutexLock guard(mutex_);
    std::size_t live = 0;
    // Tests expired() without taking references. Sessions whose thread has ended still count until
    // they are destroyed.
    for (const auto& entry : sessions_)
        for (const Registration& r : entry.second) live += r.session.expired() ? 0 : 1;
    return live;
}

// Walks from newest to oldest and goes on after a match, so that ended older sessions lose their
// flag too. With [A ended, B running, C ended], i goes 2, 1, 0: C and A are cleared, and B is
// returned with index 1. When the result is null, index is left as it was.
std::shared_ptr<IQXMediaPlaySession> QXMediaAirPlayServer::NewestLocked(const std::string& ip,
                                                                        std::size_t& index,
                                                                        Held& held) {
    auto it = sessions_.find(ip);
    if (it == sessions_.end()) return nullptr;
    Registrations& list = it->second;
    // Gone sessions leave the table; their state goes with them.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const Registration& r) { return r.session.expired(); }),
               list.end());
    if (list.empty()) {
        sessions_.erase(it);
        return nullptr;
    }
    std::shared_ptr<IQXMediaPlaySession> found;
    for (std::size_t i = list.size(); i-- > 0;) {
        held.push_back(list[i].session.lock());
        const std::shared_ptr<IQXMediaPlaySession>& strong = held.back();
        // A session can expire between the pruning above and this lock().
        if (!strong) continue;
        if (!Running(*strong)) {
            list[i].active = false;  // its AirPlay function ended with its thread
            continue;
        }
        if (!found) {
            found = strong;
            index = i;
        }
    }
    return found;
}

void QXMediaAirPlayServer::Record(CallKind kind, const std::string& ip, std::int32_t type) {
    QX::MutexLock guard(mutex_);
    calls_.push_back(Call{kind, ip, type});
    // Each call adds one entry, so removing one is enough: the 1025th call pushes out the first.
    if (calls_.size() > kCallRecordLimit) calls_.pop_front();
}

// The request may be null, as from Release, and the echo members then keep their defaults. Call it
// without mutex_, because it calls into the session.
void QXMediaAirPlayServer::SendStatus(const std::shared_ptr<IQXMediaPlaySession>& session,
                                      const std::shared_ptr<JMMessageHeader>& request,
                                      std::int32_t status, const char* detail) {
    auto reply = std::make_shared<AirplayStatusMessage>();
    reply->type = JM_Message::kTypeAirplayStatus;
    if (request) {
        reply->echoId = request->echoId;
        reply->echoText = request->echoText;
    }
    reply->status = status;
    reply->detail = detail;
    session->SendProtocolFrame(reply);
}
