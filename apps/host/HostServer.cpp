#include "host/HostServer.h"

#include <glog/logging.h>
#include <malloc.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "message/JMMessage.h"
#include "platform/MemoryBudget.h"
#include "platform/Mutex.h"
#include "session/IQXFuncService.h"
#include "session/QXMediaPlaySession.h"
#include "utils/PosixSockets.h"

namespace qxhost {
namespace {

using StreamPlayService = IQXFuncService<IQXMediaStreamPlayClient>;

std::string PeerText(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text,
                  sizeof text);
    }
    return text;
}

bool Matches(int asked, int func) {
    return asked == 0 || asked == func;
}

// Whether two weak references share their owner (both empty counts as the same), also when
// the object has gone.
bool SameObject(const std::weak_ptr<IQXFuncBase>& a, const std::weak_ptr<IQXFuncBase>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// accept() failures that say the process or system is out of descriptors or memory: the
// pending connection stays queued, so the listener is left alone for a moment instead of
// being polled in a busy loop.
bool IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
constexpr int kAcceptPauseMs = 200;
constexpr int kAcceptBatch = 32;
// A connection's handshake request goes out as it is accepted; its session's thread is
// started once the queued connections have all been accepted, or once the oldest has waited
// this long: under a burst, creating each thread (and the set-up it starts) would otherwise
// hold up every later connection's request.
constexpr auto kMostStartDelay = std::chrono::milliseconds(100);
// Unanswered handshakes of an address weigh half as much after this long, so an address
// that once had a careless client is not marked for ever.
constexpr double kStrikeHalfLifeMs = 30000;
constexpr std::size_t kMostStrikeAddresses = 4096;
#ifndef _WIN32
// Freed memory is handed back once the budget's use has fallen this far below its peak.
constexpr std::size_t kTrimFall = 4u * 1024 * 1024;
constexpr auto kTrimInterval = std::chrono::seconds(1);
#endif

#ifndef _WIN32
// Each session holds its socket, its connection's wake-up descriptor and its wait's epoll
// instance (FdSet::Mode::kLasting).
constexpr long kDescriptorsPerSession = 3;
// The host's own (listener, wake-up, log, announcer, metrics, the netcom service's) and the
// connections being refused or taken out while newcomers arrive.
constexpr long kSpareDescriptors = 64;
#endif

// Grows the descriptor table now to what `sessions` sessions need. The kernel grows it when
// a new descriptor does not fit, and in a process with threads each growth waits for an RCU
// grace period (tens of milliseconds on a quiet machine) on the thread that asked: under a
// burst of connections, the accept loop. The table never shrinks. `anyFd` is an open
// descriptor to copy.
void ReserveDescriptors(int anyFd, int sessions) {
#ifndef _WIN32
    rlimit limit{};
    if (anyFd < 0 || sessions <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    long highest = kSpareDescriptors + kDescriptorsPerSession * sessions;
    if (limit.rlim_cur != RLIM_INFINITY)
        highest = std::min(highest, static_cast<long>(limit.rlim_cur) - 1);
    const int probe = ::fcntl(anyFd, F_DUPFD_CLOEXEC, static_cast<int>(highest));
    if (probe >= 0) ::close(probe);
#else
    (void)anyFd;
    (void)sessions;
#endif
}

long long MsBetween(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

void StreamPlayClient::OnStreamPlayMessage(
    int funcType, const std::shared_ptr<JM_Message::JMMessageHeader>& message) {
    LOG(INFO) << "session " << sessionId_ << ": stream-play function " << funcType_
              << " client got message type " << (message ? message->type : 0) << " (function "
              << funcType << ")";
}

void SessionCallbacks::OnSessionExit() {
    LOG(INFO) << "session " << id_ << " (" << peer_ << "): OnSessionExit";
    server_.EndSession(id_, "the session is to end");
}

void SessionCallbacks::OnSessionDisconnected() {
    LOG(INFO) << "session " << id_ << " (" << peer_ << "): OnSessionDisconnected";
    server_.EndSession(id_, "the connection is lost");
}

void SessionCallbacks::OnCreateClient(const FuncClientInfo& info) {
    LOG(INFO) << "session " << id_ << " (" << peer_ << "): OnCreateClient for function "
              << info.funcType;
    auto service = std::dynamic_pointer_cast<StreamPlayService>(info.func.lock());
    if (!service) {
        LOG(INFO) << "session " << id_ << ": no client to make for function " << info.funcType;
        return;
    }
    auto client = std::make_unique<StreamPlayClient>(id_, info.funcType);
    QX::MutexLock guard(mutex_);
    service->RegisterClient(client.get());
    // A function that asks again replaces its client; the old one is unregistered now.
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (SameObject(it->second.func, info.func))
            it = clients_.erase(it);
        else
            ++it;
    }
    clients_.emplace(info.funcType, Registration{info.func, std::move(client)});
}

std::size_t SessionCallbacks::ClientCount() {
    QX::MutexLock guard(mutex_);
    return clients_.size();
}

void SessionCallbacks::OnReleaseClient(const FuncClientInfo& info) {
    LOG(INFO) << "session " << id_ << " (" << peer_ << "): OnReleaseClient for function "
              << info.funcType;
    const std::weak_ptr<IQXFuncBase>& named = info.func;
    // A weak reference that never had an owner names no function: release by type then.
    const bool byObject = !SameObject(named, std::weak_ptr<IQXFuncBase>());
    QX::MutexLock guard(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        const bool hit =
            byObject ? SameObject(it->second.func, named) : Matches(info.funcType, it->first);
        if (!hit) {
            ++it;
            continue;
        }
        if (auto service = std::dynamic_pointer_cast<StreamPlayService>(it->second.func.lock()))
            service->RegisterClient(nullptr);
        it = clients_.erase(it);
    }
}

void SessionCallbacks::ReleaseAll() {
    QX::MutexLock guard(mutex_);
    for (auto& [type, reg] : clients_) {
        if (auto service = std::dynamic_pointer_cast<StreamPlayService>(reg.func.lock()))
            service->RegisterClient(nullptr);
    }
    clients_.clear();
}

HostServer::HostServer(ServerOptions options)
    : options_(std::move(options)),
      lastLoopPass_(std::chrono::steady_clock::now().time_since_epoch().count()) {
    if (options_.maxHandshaking <= 0)
        options_.maxHandshaking =
            std::max(options_.maxHandshakingPerAddress, options_.maxSessions / 2);
    platform::SetMemoryBudget(options_.memoryBudget);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ReserveDescriptors(wakeFd_, options_.maxSessions);
}

HostServer::~HostServer() {
    StopAll();
    if (listenFd_ >= 0) ::CloseSocket(listenFd_);
    if (wakeFd_ >= 0) ::CloseSocket(wakeFd_);
}

bool HostServer::Listen() {
    if (wakeFd_ < 0) {
        LOG(ERROR) << "cannot create the host's wake-up event: " << std::strerror(errno);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    int rc = ::getaddrinfo(options_.listenAddress.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        LOG(ERROR) << "cannot listen on " << options_.listenAddress << ":" << options_.port << ": "
                   << gai_strerror(rc);
        return false;
    }
    // Non-blocking: a connection that is reset between poll and accept must not block the
    // loop that also reaps ended sessions and sees shutdown requests.
#ifdef _WIN32
    int fd = static_cast<int>(::socket(found->ai_family, SOCK_STREAM, 0));
    if (fd >= 0 && ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ::CloseSocket(fd);
        fd = -1;
    }
#else
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#endif
    int one = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        LOG(ERROR) << "cannot listen on " << options_.listenAddress << ":" << options_.port << ": "
                   << std::strerror(errno);
        if (fd >= 0) ::CloseSocket(fd);
        ::freeaddrinfo(found);
        return false;
    }
    ::freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    boundPort_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    listenFd_ = fd;
    return true;
}

namespace {

// The accept loop sends each connection's handshake request and starts its session's thread,
// short work that every newcomer waits for, so it runs above the session threads: at their
// priority or below, a host whose sessions were busy took up to seconds to start a
// newcomer's thread. It is one thread, so it never takes more than one core from them. Best
// effort, as for the sessions: without the privilege to raise a thread, all stay at the
// normal priority.
void RunAboveTheSessions() {
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
#else
    // The nice value the platform layer gives THREAD_PRIORITY_HIGHEST.
    constexpr int kHighestNice = -10;
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kHighestNice);
#endif
}

}  // namespace

int HostServer::Run() {
    RunAboveTheSessions();
    int rc = 0;
    auto acceptPausedUntil = std::chrono::steady_clock::time_point::min();
    while (!shutdown_.load()) {
        if (const auto stall = stallMs_.exchange(0))
            std::this_thread::sleep_for(std::chrono::milliseconds(stall));
        const auto now = std::chrono::steady_clock::now();
        lastLoopPass_.store(now.time_since_epoch().count());
        const bool paused = now < acceptPausedUntil;
        pollfd fds[2] = {};
        fds[0].fd = wakeFd_;
        fds[0].events = POLLIN;
        fds[1].fd = paused ? -1 : listenFd_;
        fds[1].events = POLLIN;
        const int waitMs = !unstarted_.empty() ? 0
                           : paused            ? std::min(kAcceptPauseMs, HousekeepingMs())
                                               : HousekeepingMs();
        // While accepting is paused only the wake signal is watched (WSAPoll has no place
        // for a negative descriptor).
        if (::poll(fds, paused ? 1 : 2, waitMs) < 0 && errno != EINTR) {
            LOG(ERROR) << "poll failed: " << std::strerror(errno);
            rc = 1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t drained = 0;
            while (::read(wakeFd_, &drained, sizeof drained) > 0) {
            }
        }
        ReapEnded();
        DropStuck();
        TrimIfFallen();
        if (!shutdown_.load() && ((fds[1].revents & POLLIN) || !unstarted_.empty()) &&
            !AcceptPending())
            acceptPausedUntil =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
    }
    LOG(INFO) << "shutting down: stopping " << SessionCount() << " session(s)";
    StopAll();
    return rc;
}

void HostServer::SetLimits(const ServerOptions& limits) {
    ReserveDescriptors(wakeFd_, limits.maxSessions);
    QX::MutexLock guard(mutex_);
    options_.maxSessions = limits.maxSessions;
    options_.maxPerAddress = limits.maxPerAddress;
    options_.maxHandshakingPerAddress = limits.maxHandshakingPerAddress;
    options_.maxHandshaking = limits.maxHandshaking > 0 ? limits.maxHandshaking
                                                        : std::max(limits.maxHandshakingPerAddress,
                                                                   limits.maxSessions / 2);
}

std::chrono::milliseconds HostServer::SinceLoopPass() const {
    const std::chrono::steady_clock::time_point last(
        std::chrono::steady_clock::duration(lastLoopPass_.load()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 last);
}

void HostServer::StallLoop(std::chrono::milliseconds span) {
    stallMs_.store(span.count());
    Wake();
}

void HostServer::RequestShutdown() {
    shutdown_.store(true);
    Wake();
}

void HostServer::Wake() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

void HostServer::EndSession(std::uint64_t id, const char* why) {
    LOG(INFO) << "session " << id << " ends: " << why;
    {
        QX::MutexLock guard(mutex_);
        ended_.push_back(id);
        auto it = sessions_.find(id);
        if (it != sessions_.end()) it->second.ended = true;
    }
    Wake();
}

std::size_t HostServer::SessionCount() {
    QX::MutexLock guard(mutex_);
    return sessions_.size();
}

std::size_t HostServer::ClientCount() {
    QX::MutexLock guard(mutex_);
    std::size_t n = 0;
    for (auto& [id, entry] : sessions_) n += entry.callbacks->ClientCount();
    return n;
}

bool HostServer::AcceptPending() {
    // A bounded batch: under a flood of connections the loop still gets back to reaping
    // ended sessions and to shutdown requests; the listener stays readable for the rest.
    // Accepting comes first, so that every queued connection's handshake request goes out
    // before the threads of earlier sessions are made: the waiting threads are started
    // whenever the queue is found empty.
    int accepted = 0;
    for (;;) {
        if (accepted < kAcceptBatch) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++accepted;
                Serve(fd, peer);
                // Shutting down: StopAll takes the sessions, started or not.
                if (shutdown_.load()) {
                    unstarted_.clear();
                    return true;
                }
                continue;
            }
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                StartUnstarted(unstarted_.size());
                LOG(WARNING) << "accept failed: " << std::strerror(error)
                             << (IsResourceShortage(error) ? " (accepting again shortly)" : "");
                return !IsResourceShortage(error);
            }
        } else if (unstarted_.empty() ||
                   Clock::now() - unstarted_.front().accepted < kMostStartDelay) {
            // More may be queued and the loop comes back at once.
            return true;
        }
        if (unstarted_.empty()) return true;
        StartUnstarted(unstarted_.size());
    }
}

double HostServer::StrikesOf(const std::string& ip, Clock::time_point now) {
    auto it = strikes_.find(ip);
    if (it == strikes_.end()) return 0;
    const double ms = static_cast<double>(MsBetween(it->second.at, now));
    return it->second.value * std::exp2(-std::max(0.0, ms) / kStrikeHalfLifeMs);
}

void HostServer::Strike(const std::string& ip, Clock::time_point now) {
    const double value = StrikesOf(ip, now) + 1;
    if (strikes_.size() >= kMostStrikeAddresses && strikes_.count(ip) == 0) {
        // The table stays bounded: the address struck longest ago makes room.
        auto oldest = std::min_element(strikes_.begin(), strikes_.end(),
                                       [](auto& a, auto& b) { return a.second.at < b.second.at; });
        strikes_.erase(oldest);
    }
    strikes_[ip] = Strikes{value, now};
}

std::map<std::uint64_t, HostServer::Entry>::iterator HostServer::HandshakeVictim(
    const std::string& ip, std::string& why) {
    const Clock::time_point now = Clock::now();
    const double mine = StrikesOf(ip, now);
    auto victim = sessions_.end();
    double most = 0;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        const Entry& e = it->second;
        if (e.ended || e.session->HandsharkDone() || e.peer == ip) continue;
        // An address with clearly more recent unanswered handshakes than the newcomer's
        // (half of one, as they fade) loses its place; so, under that pressure, does a
        // connection of an address with as many that has not answered for a second, which
        // no client on a working network needs. Clients that answer are never pushed out by
        // those that do not, and careless addresses cannot push out each other for ever.
        const double theirs = StrikesOf(e.peer, now);
        const bool overdue =
            now - e.started >= std::chrono::milliseconds(options_.handshakeGraceMs);
        if (theirs < mine + 0.5 && !(overdue && theirs >= mine)) continue;
        if (victim == sessions_.end() || theirs > most ||
            (theirs == most && e.started < victim->second.started)) {
            victim = it;
            most = theirs;
        }
    }
    if (victim != sessions_.end()) {
        why = "limit of " + std::to_string(options_.maxHandshaking) +
              " unanswered handshakes reached: closing session " + std::to_string(victim->first) +
              " of " + victim->second.peer + ", unanswered for " +
              std::to_string(MsBetween(victim->second.started, now)) + " ms (" +
              std::to_string(static_cast<int>(most + 0.5)) +
              " recent unanswered handshakes from its address), for a connection from " + ip;
    }
    return victim;
}

std::map<std::uint64_t, HostServer::Entry>::iterator HostServer::IdleVictim(const std::string& ip,
                                                                            std::string& why) {
    std::map<std::string, int> held;
    for (const auto& [id, e] : sessions_)
        if (!e.ended) ++held[e.peer];
    const int addresses = static_cast<int>(held.size()) + (held.count(ip) ? 0 : 1);
    const int share = std::max(1, options_.maxSessions / addresses);
    if (held[ip] >= share) return sessions_.end();
    auto victim = sessions_.end();
    Clock::time_point idleSince = Clock::time_point::max();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        const Entry& e = it->second;
        if (e.ended || held[e.peer] <= share) continue;
        const Clock::time_point last = e.session->LastReceived();
        if (last < idleSince) {
            idleSince = last;
            victim = it;
        }
    }
    if (victim != sessions_.end()) {
        why = "host full (" + std::to_string(options_.maxSessions) +
              " sessions): closing session " + std::to_string(victim->first) + " of " +
              victim->second.peer + ", idle for " +
              std::to_string(MsBetween(idleSince, Clock::now())) + " ms, whose address holds " +
              std::to_string(held[victim->second.peer]) + " sessions, over its fair share of " +
              std::to_string(share) + ", for a connection from " + ip;
    }
    return victim;
}

HostServer::Tally HostServer::Count(const std::string& ip) {
    Tally t;
    for (const auto& [id, entry] : sessions_) {
        if (entry.ended) continue;
        const bool unanswered = !entry.session->HandsharkDone();
        ++t.live;
        t.handshaking += unanswered;
        if (entry.peer != ip) continue;
        ++t.fromPeer;
        t.handshakingFromPeer += unanswered;
    }
    return t;
}

void HostServer::TakeOut(std::map<std::uint64_t, Entry>::iterator it, std::string why,
                         Admission& admission) {
    admission.evicted.emplace_back(std::move(it->second), std::move(why));
    sessions_.erase(it);
}

HostServer::Admission HostServer::Admit(const std::string& ip) {
    Admission result;
    Tally t = Count(ip);
    if (t.fromPeer >= options_.maxPerAddress ||
        t.handshakingFromPeer >= options_.maxHandshakingPerAddress ||
        t.handshaking >= options_.maxHandshaking || t.live >= options_.maxSessions) {
        // A client that closed and reconnects at once may come before its old session's
        // thread has seen the close: a session whose peer has closed has ended already.
        for (auto& [id, entry] : sessions_)
            if (!entry.ended && entry.session->PeerHasClosed()) entry.ended = true;
        t = Count(ip);
    }
    const int fromPeer = t.fromPeer, handshakingFromPeer = t.handshakingFromPeer;
    const int handshaking = t.handshaking;
    int live = t.live;
    if (fromPeer >= options_.maxPerAddress) {
        result.refusal = "session limit of " + std::to_string(options_.maxPerAddress) +
                         " per address reached: closing the connection from " + ip;
        result.counter = &HostCounters::refusedPerAddress;
        return result;
    }
    if (handshakingFromPeer >= options_.maxHandshakingPerAddress) {
        result.refusal = "limit of " + std::to_string(options_.maxHandshakingPerAddress) +
                         " unanswered handshakes per address reached: closing the connection "
                         "from " +
                         ip;
        result.counter = &HostCounters::refusedHandshakingPerAddress;
        return result;
    }
    if (handshaking >= options_.maxHandshaking) {
        std::string why;
        auto victim = HandshakeVictim(ip, why);
        if (victim == sessions_.end()) {
            result.refusal = "limit of " + std::to_string(options_.maxHandshaking) +
                             " unanswered handshakes reached: closing the connection from " + ip;
            result.counter = &HostCounters::refusedHandshaking;
            return result;
        }
        ++counters_.evictedHandshaking;
        TakeOut(victim, std::move(why), result);
        --live;
    }
    if (live >= options_.maxSessions) {
        std::string why;
        auto victim = IdleVictim(ip, why);
        if (victim == sessions_.end()) {
            result.refusal = "session limit of " + std::to_string(options_.maxSessions) +
                             " reached: closing the connection from " + ip;
            result.counter = &HostCounters::refusedFull;
            return result;
        }
        ++counters_.evictedIdle;
        TakeOut(victim, std::move(why), result);
    }
    return result;
}

void HostServer::Serve(int fd, sockaddr_storage& peer) {
    const std::string ip = PeerText(peer);
    Admission admission;
    {
        QX::MutexLock guard(mutex_);
        admission = Admit(ip);
        if (admission.counter) ++(counters_.*admission.counter);
    }
    if (!admission.evicted.empty()) {
        std::vector<Entry> evicted;
        for (auto& [entry, why] : admission.evicted) {
            LOG(WARNING) << why;
            evicted.push_back(std::move(entry));
        }
        // A place whose handshake went unanswered is one more strike against its address
        // (Drop counts it); the connection of a refused newcomer was never a session.
        Drop(evicted);
    }
    if (!admission.refusal.empty()) {
        LOG(WARNING) << admission.refusal;
        ::CloseSocket(fd);
        return;
    }
    const std::uint64_t id = nextId_++;
    Entry entry;
    entry.peer = ip;
    entry.started = Clock::now();
    try {
        entry.callbacks = std::make_unique<SessionCallbacks>(*this, id, ip);
        unsigned int socket = static_cast<unsigned int>(fd);
        entry.session = std::make_shared<QXMediaPlaySession>(entry.callbacks.get(), socket,
                                                             reinterpret_cast<sockaddr&>(peer));
    } catch (const std::bad_alloc&) {
        // Thrown before the session's connection took the socket (the session itself
        // reports a later shortage through Start), so the socket is still ours to close.
        LOG(WARNING) << "session " << id << " from " << ip
                     << " cannot start: out of memory; closing the connection";
        ::CloseSocket(fd);
        QX::MutexLock guard(mutex_);
        ++counters_.refusedStart;
        return;
    }
    // In the table from now on, so it counts against the limits while it waits for its
    // thread; the handshake deadline runs from the request, whenever the thread starts.
    auto session = entry.session;
    {
        QX::MutexLock guard(mutex_);
        sessions_.emplace(id, std::move(entry));
    }
    session->SendHandshark(options_.handshakeName, options_.handshakeVersion);
    unstarted_.push_back(Unstarted{id, Clock::now()});
}

void HostServer::StartUnstarted(std::size_t most) {
    for (; most > 0 && !unstarted_.empty(); --most) {
        const std::uint64_t id = unstarted_.front().id;
        unstarted_.pop_front();
        std::shared_ptr<QXMediaPlaySession> session;
        std::string peer;
        {
            QX::MutexLock guard(mutex_);
            auto it = sessions_.find(id);
            // Taken out meanwhile (to make room for a newcomer, or stuck): nothing to start.
            if (it == sessions_.end()) continue;
            session = it->second.session;
            peer = it->second.peer;
        }
        if (session->Start()) {
            {
                QX::MutexLock guard(mutex_);
                ++counters_.sessionsTotal;
            }
            LOG(INFO) << "session " << id << " from " << peer << " started";
            continue;
        }
        // The session said why it cannot start; dropping it closes the connection.
        Entry refused;
        {
            QX::MutexLock guard(mutex_);
            ++counters_.refusedStart;
            auto it = sessions_.find(id);
            if (it == sessions_.end()) continue;
            refused = std::move(it->second);
            sessions_.erase(it);
        }
        session.reset();
        refused.session.reset();
        refused.callbacks.reset();
    }
}

void HostServer::Drop(std::vector<Entry>& entries) {
    const Clock::time_point now = Clock::now();
    for (auto& entry : entries) {
        entry.session->Stop();
        if (!entry.session->HandsharkDone()) Strike(entry.peer, now);
        entry.callbacks->ReleaseAll();
        entry.session.reset();
        entry.callbacks.reset();
    }
}

void HostServer::DropStuck() {
    const Clock::time_point now = Clock::now();
    const auto stalledLimit = std::chrono::milliseconds(options_.stalledOutputMs);
    const auto partialLimit = std::chrono::milliseconds(options_.partialFrameMs);
    std::vector<Entry> stuck;
    std::vector<std::string> lines;
    {
        QX::MutexLock guard(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const Entry& e = it->second;
            const Clock::time_point stalled = e.session->OutputStalledSince();
            const Clock::time_point partial = e.session->PartialFrameSince();
            std::string why;
            if (e.ended) {
                // ReapEnded drops it.
            } else if (stalled != Clock::time_point::max() && now - stalled >= stalledLimit) {
                why = "its peer has taken none of its queued output for " +
                      std::to_string(options_.stalledOutputMs) + " ms";
                ++counters_.droppedStalled;
            } else if (partial != Clock::time_point::max() && now - partial >= partialLimit) {
                why = "an incomplete frame has been held for " +
                      std::to_string(options_.partialFrameMs) + " ms";
                ++counters_.droppedPartialFrame;
            }
            if (why.empty()) {
                ++it;
                continue;
            }
            lines.push_back("session " + std::to_string(it->first) + " (" + e.peer + "): " + why +
                            ": closing the connection");
            stuck.push_back(std::move(it->second));
            it = sessions_.erase(it);
        }
    }
    for (const auto& line : lines) LOG(WARNING) << line;
    Drop(stuck);
}

void HostServer::TrimIfFallen() {
#ifndef _WIN32  // glibc's arenas; Windows' heap has no such call
    const Clock::time_point now = Clock::now();
    if (now - lastTrim_ < kTrimInterval) return;
    if (platform::MemoryPeak() < platform::MemoryInUse() + kTrimFall) return;
    // Peers' buffers are freed on their sessions' threads, in those threads' arenas, which
    // keep the pages resident; the use has fallen far enough to hand them back.
    malloc_trim(0);
    platform::ResetMemoryPeak();
    lastTrim_ = now;
#endif
}

int HostServer::HousekeepingMs() const {
    const int limit = std::min(options_.stalledOutputMs, options_.partialFrameMs) / 4;
    return std::max(5, std::min(1000, limit));
}

HostCounters HostServer::Counters() {
    QX::MutexLock guard(mutex_);
    HostCounters c = counters_;
    for (const auto& [id, e] : sessions_) {
        if (e.ended) continue;
        ++c.sessions;
        if (!e.session->HandsharkDone()) ++c.handshaking;
    }
    c.memoryInUse = platform::MemoryInUse();
    c.memoryPeak = platform::MemoryPeak();
    c.memoryBudget = platform::MemoryBudget();
    return c;
}

void HostServer::ReapEnded() {
    std::vector<Entry> done;
    {
        QX::MutexLock guard(mutex_);
        for (std::uint64_t id : ended_) {
            auto it = sessions_.find(id);
            if (it == sessions_.end()) continue;  // ended twice (exit notice, then lost)
            done.push_back(std::move(it->second));
            sessions_.erase(it);
        }
        ended_.clear();
    }
    Drop(done);
    // The last session has gone: hand the pages its threads freed back to the system. glibc
    // gives threads malloc arenas of their own and keeps an arena's free pages resident, so
    // a host that has served many short sessions would otherwise rest on all of them.
#ifndef _WIN32  // glibc's arenas; Windows' heap has no such call
    if (!done.empty() && SessionCount() == 0) malloc_trim(0);
#endif
}

void HostServer::StopAll() {
    std::map<std::uint64_t, Entry> all;
    {
        QX::MutexLock guard(mutex_);
        all.swap(sessions_);
        ended_.clear();
    }
    for (auto& [id, entry] : all) entry.session->Stop();
    for (auto& [id, entry] : all) {
        entry.callbacks->ReleaseAll();
        entry.session.reset();
        entry.callbacks.reset();
    }
}

}  // namespace qxhost
