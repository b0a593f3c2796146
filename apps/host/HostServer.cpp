#include "host/HostServer.h"

#include <glog/logging.h>
#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "message/JMMessage.h"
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
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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

int HostServer::Run() {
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
        const int waitMs = paused ? kAcceptPauseMs : 1000;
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
        if (!shutdown_.load() && (fds[1].revents & POLLIN) && !AcceptPending())
            acceptPausedUntil =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
    }
    LOG(INFO) << "shutting down: stopping " << SessionCount() << " session(s)";
    StopAll();
    return rc;
}

void HostServer::SetLimits(int maxSessions, int maxPerAddress, int maxHandshakingPerAddress) {
    QX::MutexLock guard(mutex_);
    options_.maxSessions = maxSessions;
    options_.maxPerAddress = maxPerAddress;
    options_.maxHandshakingPerAddress = maxHandshakingPerAddress;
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
    for (int batch = 0; batch < kAcceptBatch; ++batch) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            LOG(WARNING) << "accept failed: " << std::strerror(errno)
                         << (IsResourceShortage(errno) ? " (accepting again shortly)" : "");
            return !IsResourceShortage(errno);
        }
        Serve(fd, peer);
        if (shutdown_.load()) return true;
    }
    return true;
}

std::string HostServer::RefusalFor(const std::string& ip) {
    QX::MutexLock guard(mutex_);
    if (static_cast<int>(sessions_.size()) >= options_.maxSessions)
        return "session limit of " + std::to_string(options_.maxSessions) +
               " reached: closing the connection from " + ip;
    int fromPeer = 0;
    int handshaking = 0;
    for (const auto& [id, entry] : sessions_) {
        if (entry.peer != ip) continue;
        ++fromPeer;
        if (!entry.session->HandsharkDone()) ++handshaking;
    }
    if (fromPeer >= options_.maxPerAddress)
        return "session limit of " + std::to_string(options_.maxPerAddress) +
               " per address reached: closing the connection from " + ip;
    if (handshaking >= options_.maxHandshakingPerAddress)
        return "limit of " + std::to_string(options_.maxHandshakingPerAddress) +
               " unanswered handshakes per address reached: closing the connection from " + ip;
    return std::string();
}

void HostServer::Serve(int fd, sockaddr_storage& peer) {
    const std::string ip = PeerText(peer);
    const std::string refusal = RefusalFor(ip);
    if (!refusal.empty()) {
        LOG(WARNING) << refusal;
        ::CloseSocket(fd);
        return;
    }
    const std::uint64_t id = nextId_++;
    Entry entry;
    entry.peer = ip;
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
        return;
    }
    // The session said why it cannot start; dropping it closes the connection.
    if (!entry.session->Start()) return;
    auto session = entry.session;
    {
        QX::MutexLock guard(mutex_);
        sessions_.emplace(id, std::move(entry));
    }
    sessionsStarted_.fetch_add(1);
    LOG(INFO) << "session " << id << " from " << ip << " started";
    session->SendHandshark(options_.handshakeName, options_.handshakeVersion);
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
    for (auto& entry : done) {
        entry.session->Stop();
        entry.callbacks->ReleaseAll();
        entry.session.reset();
        entry.callbacks.reset();
    }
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
