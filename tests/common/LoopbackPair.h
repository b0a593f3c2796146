// Both ends of one TCP connection over the loopback interface, for tests that hand one end
// to the code under test and play the peer on the other.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qxtest {

struct LoopbackPair {
    int hostFd = -1;    // the accepted end (what a host hands to a session)
    int clientFd = -1;  // the end that connected
    sockaddr addr{};    // the client end's address, as accept() gave it
};

// Connects to a fresh listener on 127.0.0.1. The client end is bound to `clientIp` when one
// is given (any 127.x.y.z works on Linux), and `receiveBuffer` > 0 shrinks its receive
// buffer before the connection is made. Failures are test failures; the listener is closed.
inline LoopbackPair MakeLoopbackPair(const char* clientIp = nullptr, int receiveBuffer = 0) {
    LoopbackPair pair;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0) << std::strerror(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof local;
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len), 0);

    pair.clientFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(pair.clientFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (clientIp != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, clientIp, &from.sin_addr), 1);
        EXPECT_EQ(::bind(pair.clientFd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0)
            << std::strerror(errno);
    }
    EXPECT_EQ(::connect(pair.clientFd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
        << std::strerror(errno);
    socklen_t addrLen = sizeof pair.addr;
    pair.hostFd = ::accept4(listener, &pair.addr, &addrLen, SOCK_CLOEXEC);
    EXPECT_GE(pair.hostFd, 0) << std::strerror(errno);
    ::close(listener);
    return pair;
}

}  // namespace qxtest
