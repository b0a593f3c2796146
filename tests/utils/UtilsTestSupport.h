// Helpers of the utility library's tests: socket pairs, a loopback TCP pair, a connection
// whose codec takes fixed-size records, and a loop that services a connection the way the
// session thread does. Sockets are the utility library's own (utils/PosixSockets.h), so the
// same tests run on Linux and over Winsock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/LoopbackPair.h"
#include "common/Wait.h"
#include "utils/DataBuffer.h"
#include "utils/FdSet.h"
#include "utils/PosixSockets.h"
#include "utils/TcpConnection.h"

namespace utiltest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Closes the descriptor it holds unless released.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) CloseSocket(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct Pair {
    Fd mine;  // handed to the connection (released into it)
    Fd peer;  // the test's end
};

// A connected pair of stream sockets: a Unix socket pair on Linux; on Windows, which has no
// socketpair(), a TCP pair over 127.0.0.1 from one listener the tests share.
inline Pair SocketPair() {
#ifndef _WIN32
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
    return Pair{Fd(fds[0]), Fd(fds[1])};
#else
    static qxtest::LoopbackListener* listener = [] {
        auto* opened = new qxtest::LoopbackListener;  // used until exit
        EXPECT_EQ(opened->Open(), "");
        return opened;
    }();
    qxtest::LoopbackPair fds;
    EXPECT_EQ(listener->Connect(fds), "");
    return Pair{Fd(fds.hostFd), Fd(fds.clientFd)};
#endif
}

inline sockaddr_in Ipv4(const char* text, unsigned short port = 40000) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    return in;
}

inline const sockaddr& AsSockaddr(const sockaddr_in& in) {
    return *reinterpret_cast<const sockaddr*>(&in);
}

// A connected TCP pair over 127.0.0.1: `mine` is the accepted end, `peerAddress` what
// accept() reported for it.
struct TcpPair {
    Fd mine;
    Fd peer;
    sockaddr_in peerAddress{};
};

inline TcpPair LoopbackPair() {
    qxtest::LoopbackPair fds;
    const std::string failed = qxtest::ConnectLoopback(fds);
    EXPECT_EQ(failed, "");
    TcpPair pair;
    pair.mine = Fd(fds.hostFd);
    pair.peer = Fd(fds.clientFd);
    std::memcpy(&pair.peerAddress, &fds.addr, sizeof pair.peerAddress);
    return pair;
}

// The codec of these tests: consumes whole records of a fixed size and leaves a partial
// one unread. Records starting with 'X' make it mark the stream broken.
class RecordConnection : public TcpConnection {
public:
    RecordConnection(unsigned int socket, std::size_t recordSize, int maxPendingBytes = INT_MAX,
                     const sockaddr_in& addr = Ipv4("192.0.2.7"))
        : RecordConnection(socket, recordSize, maxPendingBytes, AsSockaddr(addr)) {}
    RecordConnection(unsigned int socket, std::size_t recordSize, int maxPendingBytes,
                     const sockaddr& addr)
        : TcpConnection(socket, addr, maxPendingBytes), recordSize_(recordSize) {}

    using TcpConnection::CloseSocket;
    using TcpConnection::SendSharedData;

    void Send(const std::string& text) {
        SendSharedData(std::make_shared<DataBuffer>(text.data(), text.size()));
    }

    bool consume = true;  // false: a codec that never takes anything

    std::vector<std::string> Records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // Unread bytes found in the buffer at each TryParse call.
    std::vector<std::size_t> Blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }

protected:
    void TryParse(std::shared_ptr<DataBuffer> buffer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(buffer->Size());
        if (!consume) return;
        while (buffer->Size() >= recordSize_) {
            std::string record(reinterpret_cast<const char*>(buffer->Data()), recordSize_);
            if (record[0] == 'X') {
                buffer->MarkBroken();
                return;
            }
            records_.push_back(record);
            buffer->Consume(recordSize_);
        }
    }

private:
    const std::size_t recordSize_;
    std::mutex mutex_;
    std::vector<std::string> records_;
    std::vector<std::size_t> blocks_;
};

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = 10s) {
    return qxtest::WaitUntil(condition, timeout);
}

// One pass of the session thread's loop.
inline bool ServiceOnce(TcpConnection& connection, FdSet& set, unsigned long waitMs) {
    set.Reset();
    connection.BuildFdSet(set);
    set.SelectMilliSeconds(waitMs);
    return connection.ProcessFdSet(set);
}

// Services the connection until `done()` holds (true) or the connection is lost or the
// deadline passes (false).
inline bool ServiceUntil(TcpConnection& connection, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = 10s) {
    FdSet set;
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        if (!ServiceOnce(connection, set, 25)) return done();
    }
    return true;
}

// Services the connection until it reports the loss; false if it has not by the deadline.
inline bool ServiceUntilLost(TcpConnection& connection, std::chrono::milliseconds timeout = 10s) {
    FdSet set;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!ServiceOnce(connection, set, 25)) return true;
    }
    return false;
}

inline void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << SocketErrorText(errno);
        done += static_cast<std::size_t>(n);
    }
}

// Reads exactly `size` bytes (blocking, with a deadline); fewer if the stream ends or the
// deadline passes.
inline std::string ReadExactly(int fd, std::size_t size, std::chrono::milliseconds timeout = 10s) {
    std::string out;
    const auto deadline = Clock::now() + timeout;
    char chunk[65536];
    while (out.size() < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, size - out.size()), 0);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// Fills the socket's send side with raw bytes until it takes not even one more; the count
// written. `fd` must be non-blocking (a connection's socket is): on Windows MSG_DONTWAIT
// does nothing.
inline std::size_t FillSocket(int fd, char fill = 'f') {
    std::size_t total = 0;
    const std::string filler(65536, fill);
    for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}}) {
        for (;;) {
            const ssize_t n = send(fd, filler.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
    }
    return total;
}

// Whether `fd` names an open socket (the only kind these tests hand out).
inline bool IsOpen(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

}  // namespace utiltest
