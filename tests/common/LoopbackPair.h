// Both ends of one TCP connection over the loopback interface, for tests and benchmarks that
// hand one end to the code under test and play the peer on the other. Free of GoogleTest, so
// the benchmarks use it too. Sockets as the utility library has them on both systems
// (utils/PosixSockets.h): close them with CloseSocket.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "utils/PosixSockets.h"

namespace qxtest {

struct LoopbackPair {
    int hostFd = -1;    // the accepted end (what a host hands to a session)
    int clientFd = -1;  // the end that connected
    sockaddr addr{};    // the client end's address, as accept() gave it
};

struct LoopbackOptions {
    const char* clientIp = nullptr;  // binds the client end (any 127.x.y.z works)
    int receiveBuffer = 0;           // > 0: the client's receive buffer, set before connecting
    bool noDelay = false;            // TCP_NODELAY on the client end
};

// A listening socket on 127.0.0.1 (a free port) that hands out connected pairs.
class LoopbackListener {
public:
    LoopbackListener() = default;
    ~LoopbackListener() {
        if (fd_ >= 0) ::CloseSocket(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Starts listening; returns what failed ("bind: ..."), empty on success.
    std::string Open(int backlog = 1) {
        fd_ = ::OpenSocket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return Failed("socket");
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address_;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0)
            return Failed("bind");
        if (::listen(fd_, backlog) != 0) return Failed("listen");
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0)
            return Failed("getsockname");
        return std::string();
    }

    // Connects a new client end and accepts it. Returns what failed, empty on success; on
    // failure no descriptor of the pair stays open.
    std::string Connect(LoopbackPair& pair, const LoopbackOptions& options = {}) {
        pair = LoopbackPair{};
        auto fail = [&](const char* what) {
            const std::string failed = Failed(what);
            for (int fd : {pair.clientFd, pair.hostFd})
                if (fd >= 0) ::CloseSocket(fd);
            pair = LoopbackPair{};
            return failed;
        };
        pair.clientFd = ::OpenSocket(AF_INET, SOCK_STREAM, 0);
        if (pair.clientFd < 0) return fail("socket");
        if (options.receiveBuffer > 0)
            ::setsockopt(pair.clientFd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                         sizeof options.receiveBuffer);
        if (options.clientIp != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            errno = EINVAL;
            if (::inet_pton(AF_INET, options.clientIp, &from.sin_addr) != 1)
                return fail("inet_pton");
            if (::bind(pair.clientFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                return fail("bind the client end");
        }
        if (::connect(pair.clientFd, reinterpret_cast<const sockaddr*>(&address_),
                      sizeof address_) != 0)
            return fail("connect");
        if (options.noDelay) {
            const int on = 1;
            ::setsockopt(pair.clientFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        socklen_t addrLen = sizeof pair.addr;
        pair.hostFd = ::accept4(fd_, &pair.addr, &addrLen, SOCK_CLOEXEC);
        if (pair.hostFd < 0) return fail("accept");
        return std::string();
    }

private:
    static std::string Failed(const char* what) {
        return std::string(what) + ": " + SocketErrorText(errno);
    }

    int fd_ = -1;
    sockaddr_in address_{};
};

// One pair from a listener of its own, closed before it returns.
inline std::string ConnectLoopback(LoopbackPair& pair, const LoopbackOptions& options = {}) {
    LoopbackListener listener;
    const std::string failed = listener.Open();
    return failed.empty() ? listener.Connect(pair, options) : failed;
}

// Whether closing a socket with SO_LINGER {on, 0 s} resets the connection (the peer's recv
// fails with ECONNRESET), as Linux and Windows document. Wine closes such a socket
// gracefully, so the tests of a reset cannot run under it. Tried once, on Windows only.
inline bool AbortiveCloseResets() {
#ifndef _WIN32
    return true;
#else
    static const bool resets = [] {
        LoopbackPair pair;
        if (!ConnectLoopback(pair).empty()) return false;
        linger hard{};
        hard.l_onoff = 1;
        hard.l_linger = 0;
        ::setsockopt(pair.clientFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::CloseSocket(pair.clientFd);
        char byte;
        const bool reset = ::recv(pair.hostFd, &byte, 1, 0) < 0 && errno == ECONNRESET;
        ::CloseSocket(pair.hostFd);
        return reset;
    }();
    return resets;
#endif
}

}  // namespace qxtest
