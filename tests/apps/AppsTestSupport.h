// What the host and client tests share: a mobile-side client over loopback TCP that speaks
// the wire format through JMProtocolSdk, and a polling wait with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "message/JMMessage.h"
#include "message/JMProtocolSdk.h"
#include "utils/DataBuffer.h"

namespace appstest {

// glibc's mktime (called by glog for every line) re-reads an unset TZ under a lock that
// ThreadSanitizer cannot see, and reports the rewrite as a race between logging threads; a
// set TZ is left alone.
inline const bool kTimeZoneSet = ::setenv("TZ", "UTC", 0) == 0;

// Generous: the suite also runs under sanitizers, on two cores, fifteen tests at a time.
constexpr auto kWait = std::chrono::seconds(10);

// Polls `done` every few milliseconds until it holds or `timeout` passes; the final verdict.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

template <class M>
std::shared_ptr<M> Make(std::int32_t type) {
    auto m = std::make_shared<M>();
    m->type = type;
    return m;
}

// The mobile side of one connection to 127.0.0.1:port.
class ProtoClient {
public:
    explicit ProtoClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~ProtoClient() { Close(); }
    ProtoClient(const ProtoClient&) = delete;
    ProtoClient& operator=(const ProtoClient&) = delete;

    bool Connected() const { return connected_; }

    bool Send(const std::shared_ptr<JM_Message::JMMessageHeader>& message) {
        std::shared_ptr<DataBuffer> bytes = JMProtocolSdk::FrameToBuffer(message);
        const std::uint8_t* p = bytes->Data();
        std::size_t left = bytes->Size();
        while (left > 0) {
            ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Receives the handshake request and answers it; false if none came.
    bool Handshake() {
        auto request = Receive();
        if (!request || request->type != 1) return false;
        auto reply = Make<JM_Message::HandsharkRspMessage>(3);
        reply->major = 1;
        return Send(reply);
    }

    // The next frame; null on timeout or end of stream.
    std::shared_ptr<JM_Message::JMMessageHeader> Receive(
        std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_.empty()) {
            if (eof_ || !ReadSome(deadline)) return nullptr;
        }
        auto m = pending_.front();
        pending_.pop_front();
        return m;
    }

    // True once the host closed its end; frames before that stay for Receive.
    bool WaitClosed(std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!eof_) {
            if (!ReadSome(deadline) && !eof_) return false;
        }
        return true;
    }
    std::size_t Pending() const { return pending_.size(); }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // False on timeout.
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            std::uint8_t* room = in_->Reserve(65536);
            ssize_t n = ::recv(fd_, room, 65536, 0);
            if (n < 0 && errno == EINTR) {
                in_->Commit(0);
                continue;
            }
            if (n <= 0) {
                in_->Commit(0);
                eof_ = true;
                return true;
            }
            in_->Commit(static_cast<std::size_t>(n));
            for (auto& m : JMProtocolSdk::BufferToFrame(in_)) pending_.push_back(m);
            in_->Compact();
            return true;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::shared_ptr<DataBuffer> in_ = std::make_shared<DataBuffer>();
    std::deque<std::shared_ptr<JM_Message::JMMessageHeader>> pending_;
};

}  // namespace appstest
