// Both ends of one TCP connection over the loopback interface, for tests and benchmarks that
// hand one end to the code under test and play the peer on the other. Free of GoogleTest, so
// the benchmarks use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qxtest {

struct LoopbackPair {
    int hostFd = -1;    // the accepted end (what a host hands to a session)
    int clientFd = -1;  // the end that connected
    sockaddr addr{};    // the client end's address, as accept() gave it
};

struct LoopbackOptions {
    const char* clientIp = nullptr;  // binds the client end (any 127.x.y.z works on Linux)
    int receiveBuffer = 0;           // > 0: the client's receive buffer, set before connecting
    bool noDelay = false;            // TCP_NODELAY on the client end
};

// Connects to a fresh listener on 127.0.0.1 and closes the listener. Returns what failed
// ("bind: Address already in use"), empty on success; on failure no descriptor stays open.
inline std::string ConnectLoopback(LoopbackPair& pair, const LoopbackOptions& options = {}) {
    pair = LoopbackPair{};
    int listener = -1;
    auto fail = [&](const char* what) {
        const std::string failed = std::string(what) + ": " + std::strerror(errno);
        for (int fd : {listener, pair.clientFd, pair.hostFd})
            if (fd >= 0) ::close(fd);
        pair = LoopbackPair{};
        return failed;
    };
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail("bind");
    if (::listen(listener, 1) != 0) return fail("listen");
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return fail("getsockname");

    pair.clientFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pair.clientFd < 0) return fail("socket");
    if (options.receiveBuffer > 0)
        ::setsockopt(pair.clientFd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                     sizeof options.receiveBuffer);
    if (options.clientIp != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        errno = EINVAL;
        if (::inet_pton(AF_INET, options.clientIp, &from.sin_addr) != 1) return fail("inet_pton");
        if (::bind(pair.clientFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return fail("bind the client end");
    }
    if (::connect(pair.clientFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail("connect");
    if (options.noDelay) {
        const int on = 1;
        ::setsockopt(pair.clientFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    socklen_t addrLen = sizeof pair.addr;
    pair.hostFd = ::accept4(listener, &pair.addr, &addrLen, SOCK_CLOEXEC);
    if (pair.hostFd < 0) return fail("accept");
    ::close(listener);
    return std::string();
}

}  // namespace qxtest
