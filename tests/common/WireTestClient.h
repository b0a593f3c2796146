// The mobile side of one connection, for the tests: frames go out and come in through
// JMProtocolSdk over a connected socket, and frames read ahead are kept until asked for.
// Every wait takes a deadline.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "message/JMMessage.h"
#include "message/JMProtocolSdk.h"
#include "utils/DataBuffer.h"
#include "utils/PosixSockets.h"

namespace test {

// Generous: the suite also runs under sanitizers, on two cores, fifteen tests at a time.
constexpr auto kWait = std::chrono::seconds(10);

template <class M>
std::shared_ptr<M> Make(std::int32_t type) {
    auto m = std::make_shared<M>();
    m->type = type;
    return m;
}

class WireClient {
public:
    // Takes the descriptor over.
    explicit WireClient(int fd) : fd_(fd) {}
    ~WireClient() { Close(); }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // All messages in one write, so they travel as one block of bytes.
    bool Send(const std::vector<std::shared_ptr<JM_Message::JMMessageHeader>>& messages) {
        std::vector<std::uint8_t> bytes;
        for (const auto& m : messages) {
            std::shared_ptr<DataBuffer> b = JMProtocolSdk::FrameToBuffer(m);
            bytes.insert(bytes.end(), b->Data(), b->Data() + b->Size());
        }
        return WriteAll(bytes.data(), bytes.size());
    }
    bool Send(const std::shared_ptr<JM_Message::JMMessageHeader>& message) {
        return Send(std::vector<std::shared_ptr<JM_Message::JMMessageHeader>>{message});
    }

    bool WriteAll(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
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

    template <class M>
    std::shared_ptr<M> ReceiveAs(std::chrono::milliseconds timeout = kWait) {
        return std::dynamic_pointer_cast<M>(Receive(timeout));
    }

    // True once the other side closed its end; frames before that stay for Receive.
    bool WaitClosed(std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!eof_) {
            if (!ReadSome(deadline) && !eof_) return false;
        }
        return true;
    }
    std::size_t Pending() const { return pending_.size(); }

    void Close() {
        if (fd_ >= 0) ::CloseSocket(fd_);
        fd_ = -1;
    }
    // A half-close: the FIN goes out, the replies can still be read.
    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // A small receive buffer, so that a client that does not read holds the sender up soon.
    bool ShrinkReceiveBuffer(int bytes) {
        return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
    }

protected:
    int Fd() const { return fd_; }

private:
    // False on timeout.
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd p{};
            p.fd = fd_;
            p.events = POLLIN;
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

    int fd_;
    bool eof_ = false;
    std::shared_ptr<DataBuffer> in_ = std::make_shared<DataBuffer>();
    std::deque<std::shared_ptr<JM_Message::JMMessageHeader>> pending_;
};

}  // namespace test
