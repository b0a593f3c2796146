// The socket calls the utility library is written with behave as on Linux on both systems:
// a non-blocking connect is in progress, then reports its outcome through poll and SO_ERROR
// as an errno value with the Linux text; a half-close ends the peer's stream and leaves the
// other direction open; an accepted socket is non-blocking only when asked, whatever the
// listener's mode.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "UtilsTestSupport.h"
#include "utils/PosixSockets.h"

namespace {

using namespace utiltest;

// A socket listening on 127.0.0.1, on a port the system chose; `address` names it.
void ListenOnFreePort(Fd& listener, sockaddr_in& address) {
    listener = Fd(OpenSocket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.get(), 0);
    address = Ipv4("127.0.0.1", 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
}

TEST(PosixSocketsTest, NonBlockingConnectReportsItsOutcomeThroughPollAndSoError) {
    struct Case {
        const char* name;
        bool listening;
        int error;
        const char* text;
    };
    for (const Case& c : {Case{"listening port", true, 0, ""},
                          Case{"closed port", false, ECONNREFUSED, "Connection refused"}}) {
        SCOPED_TRACE(c.name);
        // A free port: a listener's, closed again for the refused case.
        Fd listener;
        sockaddr_in address{};
        ASSERT_NO_FATAL_FAILURE(ListenOnFreePort(listener, address));
        if (!c.listening) listener.Reset();

        Fd client(OpenSocket(AF_INET, SOCK_STREAM, 0));
        ASSERT_GE(client.get(), 0);
        ASSERT_EQ(fcntl(client.get(), F_SETFL, O_NONBLOCK), 0);
        const int rc =
            connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (rc != 0) {
            ASSERT_EQ(errno, EINPROGRESS) << SocketErrorText(errno);
        }

        pollfd p{};
        p.fd = client.get();
        p.events = POLLOUT;
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        int error = -1;
        socklen_t errorLength = sizeof error;
        ASSERT_EQ(getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength), 0);
        EXPECT_EQ(error, c.error);
        if (c.error != 0) {
            EXPECT_EQ(std::string(SocketErrorText(error)), c.text);
        }
    }
}

TEST(PosixSocketsTest, ShutdownOfTheWriteSideEndsThePeersStreamOnly) {
    TcpPair pair = LoopbackPair();
    WriteAll(pair.peer.get(), "last");
    ASSERT_EQ(shutdown(pair.peer.get(), SHUT_WR), 0);
    EXPECT_EQ(ReadExactly(pair.mine.get(), 4, 5s), "last");
    pollfd p{};
    p.fd = pair.mine.get();
    p.events = POLLIN;
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(recv(pair.mine.get(), &byte, 1, 0), 0) << "the stream should end after it";
    WriteAll(pair.mine.get(), "reply");
    EXPECT_EQ(ReadExactly(pair.peer.get(), 5, 5s), "reply");
}

TEST(PosixSocketsTest, AcceptedSocketIsNonBlockingOnlyWithSockNonblock) {
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "SOCK_NONBLOCK" : "no flag");
        Fd listener;
        sockaddr_in address{};
        ASSERT_NO_FATAL_FAILURE(ListenOnFreePort(listener, address));
        // The host's listener is non-blocking; its mode must not reach the accepted socket.
        ASSERT_EQ(fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);

        Fd client(OpenSocket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(
            connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        pollfd p{};
        p.fd = listener.get();
        p.events = POLLIN;
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        Fd accepted(accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                            SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0)));
        ASSERT_GE(accepted.get(), 0) << SocketErrorText(errno);

        // Nothing is there yet: a non-blocking socket says so at once, a blocking one waits
        // for the byte sent a little later.
        std::thread late([&] {
            std::this_thread::sleep_for(100ms);
            WriteAll(client.get(), "x");
        });
        char byte = 0;
        const ssize_t n = recv(accepted.get(), &byte, 1, 0);
        const int error = errno;
        late.join();
        if (nonBlocking) {
            EXPECT_EQ(n, -1);
            EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << SocketErrorText(error);
        } else {
            EXPECT_EQ(n, 1) << SocketErrorText(error);
            EXPECT_EQ(byte, 'x');
        }
    }
}

}  // namespace
