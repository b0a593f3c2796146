// What the host and client tests share: a mobile-side client over loopback TCP that speaks
// the wire format through JMProtocolSdk, and a polling wait with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/Wait.h"
#include "common/WireTestClient.h"
#include "message/JMMessage.h"

namespace appstest {

// glibc's mktime (called by glog for every line) re-reads an unset TZ under a lock that
// ThreadSanitizer cannot see, and reports the rewrite as a race between logging threads; a
// set TZ is left alone.
inline const bool kTimeZoneSet = ::setenv("TZ", "UTC", 0) == 0;

using test::kWait;
using test::Make;

// Polls `done` every few milliseconds until it holds or `timeout` passes; the final verdict.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = kWait) {
    return qxtest::WaitUntil(done, timeout);
}

// The mobile side of one connection to 127.0.0.1:port, from the loopback address `from`
// (any 127.x.y.z works on Linux), so tests can play clients of several addresses.
class ProtoClient : public test::WireClient {
public:
    // `receiveBuffer`: the socket's receive buffer in bytes (0: the system's), set before
    // the connection so that a client that does not read makes the host queue its output.
    explicit ProtoClient(int port, const char* from = "127.0.0.1", int receiveBuffer = 0)
        : WireClient(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (Fd() >= 0 && receiveBuffer > 0)
            ::setsockopt(Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        if (Fd() >= 0 && ::bind(Fd(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ =
            Fd() >= 0 && ::connect(Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    bool Connected() const { return connected_; }

    // Receives the handshake request and answers it; false if none came.
    bool Handshake() {
        auto request = Receive();
        if (!request || request->type != 1) return false;
        auto reply = Make<JM_Message::HandsharkRspMessage>(3);
        reply->major = 1;
        return Send(reply);
    }

private:
    bool connected_ = false;
};

}  // namespace appstest
