#include "client/QXClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/ClientText.h"
#include "message/JMProtocolSdk.h"
#include "platform/TextUtil.h"
#include "utils/PosixSockets.h"

namespace qxclient {
namespace {

using namespace JM_Message;

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A deadline in NowMs() terms; a negative timeout never ends.
long long DeadlineAfter(int timeoutMs) {
    return timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
}

// How long to wait now: at most a short slice, so a raised stop flag is seen soon. -1 once
// the deadline has passed.
int SliceUntil(long long deadline) {
    constexpr int kSliceMs = 200;
    if (deadline < 0) return kSliceMs;
    const long long left = deadline - NowMs();
    if (left <= 0) return -1;
    return static_cast<int>(std::min<long long>(left, kSliceMs));
}

bool IsNumericAddress(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

std::uint32_t LoadBE32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

const char* StatusText(Status status) {
    switch (status) {
        case Status::kOk:
            return "ok";
        case Status::kTimeout:
            return "timed out";
        case Status::kClosed:
            return "the host closed the connection";
        case Status::kBroken:
            return "the host sent bytes that are not frames";
        case Status::kInterrupted:
            return "interrupted";
        case Status::kTooLarge:
            return "the message does not fit in one frame";
    }
    return "unknown status";
}

bool ParseTarget(const std::string& text, Target& target, std::string& error) {
    if (text.empty()) {
        error = "wants HOST:PORT or the name of an announced host";
        return false;
    }
    const auto colon = text.rfind(':');
    const std::string tail = colon == std::string::npos ? "" : text.substr(colon + 1);
    const bool digits =
        std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const bool bareAddress = IsNumericAddress(text);
    const bool looksLikeAddress =
        text.front() == '[' || bareAddress || (colon != std::string::npos && digits);
    if (!looksLikeAddress) {
        target = Target{};
        target.name = text;
        return true;
    }
    if (bareAddress) {
        // "::1:80" is an IPv6 address too: an IPv6 address with a port needs its brackets.
        error = text + " is an address without a port (HOST:PORT, [IPV6]:PORT)";
        return false;
    }
    long long port = 0;
    if (colon == std::string::npos || !platform::ParseWholeNumber(tail, 1, 65535, port)) {
        error = "bad port in " + text + " (HOST:PORT, the port from 1 to 65535)";
        return false;
    }
    if (host.empty()) {
        error = "no host in " + text + " (HOST:PORT)";
        return false;
    }
    target = Target{};
    target.host = host;
    target.port = static_cast<int>(port);
    return true;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() {
    Close();
}

void Client::Close() {
    if (fd_ >= 0) ::CloseSocket(fd_);
    fd_ = -1;
    closed_ = false;
    broken_ = false;
    input_.clear();
    pending_.clear();
    next_ = 0;
}

Status Client::Fail(Status status, const std::string& why) {
    error_ = why;
    return status;
}

bool Client::Connect(const std::string& host, int port, int timeoutMs) {
    Close();
    dropped_ = 0;
    serverName_.clear();
    serverVersion_.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error_ = "cannot resolve " + Printable(host) + ": " + gai_strerror(rc);
        return false;
    }
    const long long deadline = DeadlineAfter(timeoutMs);
    std::string why = "no address";
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
#ifdef _WIN32
        int fd = static_cast<int>(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (fd >= 0 && ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
            ::CloseSocket(fd);
            fd = -1;
        }
#else
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
#endif
        if (fd < 0) {
            why = SocketErrorText(errno);
            continue;
        }
        if (ConnectOne(fd, a, deadline, why)) {
            // The socket stays non-blocking: a send to a host that takes nothing waits in
            // slices, as every wait here does, so that the stop flag ends it.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
        } else {
            ::CloseSocket(fd);
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        const bool v6 = host.find(':') != std::string::npos;
        error_ = "cannot connect to " + (v6 ? "[" + Printable(host) + "]" : Printable(host)) + ":" +
                 std::to_string(port) + ": " + why;
        return false;
    }
    error_.clear();
    return true;
}

// A non-blocking connect, waited for until `deadline`.
bool Client::ConnectOne(int fd, const addrinfo* address, long long deadline, std::string& why) {
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) {
        why = SocketErrorText(errno);
        return false;
    }
    for (;;) {
        if (StopRequested()) {
            why = "interrupted";
            return false;
        }
        const int wait = SliceUntil(deadline);
        if (wait < 0) {
            why = "timed out";
            return false;
        }
        pollfd pfd{};
        pfd.fd = fd;
        pfd.events = POLLOUT;
        const int rc = ::poll(&pfd, 1, wait);
        if (rc < 0 && errno != EINTR) {
            why = SocketErrorText(errno);
            return false;
        }
        if (rc <= 0) continue;
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError == 0) return true;
        why = SocketErrorText(soError);
        return false;
    }
}

bool Client::ConnectTo(const std::string& text, int timeoutMs, FoundHost* found) {
    Target target;
    std::string why;
    if (!ParseTarget(text, target, why)) {
        error_ = why;
        return false;
    }
    if (target.name.empty()) return Connect(target.host, target.port, timeoutMs);
    FoundHost host;
    if (!ResolveInstance(target.name, timeoutMs, host, why)) {
        error_ = "cannot find the host: " + why;
        return false;
    }
    if (found != nullptr) *found = host;
    return Connect(host.address, host.port, timeoutMs);
}

std::shared_ptr<JMMessageHeader> Client::NewMessage(std::int32_t type, std::int32_t echoId,
                                                    const std::string& echoText) {
    auto m = JMProtocolSdk::CreateMessage(type);
    m->type = type;
    m->echoId = echoId;
    m->echoText = echoText;
    return m;
}

Status Client::Send(const std::shared_ptr<JMMessageHeader>& message) {
    if (fd_ < 0) return Fail(Status::kClosed, "not connected");
    auto bytes = JMProtocolSdk::FrameToBuffer(message);
    if (!bytes || bytes->Size() == 0)
        return Fail(Status::kTooLarge, "the message does not fit in one frame of " +
                                           std::to_string(JMProtocolSdk::kMaxFrameSize) +
                                           " bytes; not sent");
    const std::uint8_t* p = bytes->Data();
    std::size_t left = bytes->Size();
    while (left > 0) {
        const auto n = ::send(fd_, reinterpret_cast<const char*>(p), left, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (StopRequested()) {
                if (left == bytes->Size()) return Fail(Status::kInterrupted, "interrupted");
                // Part of the frame is out: the rest of the stream could not be delimited.
                ::CloseSocket(fd_);
                fd_ = -1;
                return Fail(Status::kInterrupted,
                            "interrupted in the middle of a frame; the connection is closed");
            }
            pollfd pfd{};
            pfd.fd = fd_;
            pfd.events = POLLOUT;
            ::poll(&pfd, 1, SliceUntil(-1));
            continue;
        }
        return Fail(Status::kClosed, StatusText(Status::kClosed));
    }
    return Status::kOk;
}

Status Client::Fill(int waitMs) {
    pollfd pfd{};
    pfd.fd = fd_;
    pfd.events = POLLIN;
    const int rc = ::poll(&pfd, 1, waitMs);
    if (rc <= 0) return Status::kTimeout;  // EINTR included: the caller looks again
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t used = input_.size();
    input_.resize(used + kChunk);
    const auto n = ::recv(fd_, reinterpret_cast<char*>(input_.data() + used), kChunk, 0);
    input_.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Status::kTimeout;
    if (n <= 0) {
        closed_ = true;
        return Status::kClosed;
    }
    if (!Delimit()) {
        broken_ = true;
        ::CloseSocket(fd_);
        fd_ = -1;
        return Status::kBroken;
    }
    return Status::kOk;
}

// Takes every complete frame off the front of the input, as the protocol's reading recipe
// does. False, with the reason in brokenWhy_, when the stream cannot be delimited.
bool Client::Delimit() {
    std::size_t at = 0;
    bool ok = true;
    while (at < input_.size()) {
        const std::uint8_t* frame = input_.data() + at;
        const std::size_t available = input_.size() - at;
        const std::size_t markerBytes = std::min<std::size_t>(available, 4);
        if (std::memcmp(frame, JMProtocolSdk::kFrameMarker, markerBytes) != 0) {
            brokenWhy_ =
                "the host sent bytes that are not frames: " + HexBytes(frame, markerBytes) +
                " where a frame must start with 4a 4d 53 47 (\"JMSG\")";
            ok = false;
            break;
        }
        if (available < JMProtocolSdk::kFrameHeaderSize) break;
        const auto type = static_cast<std::int32_t>(LoadBE32(frame + 4));
        const std::uint32_t bodySize = LoadBE32(frame + 8);
        if (bodySize > JMProtocolSdk::kMaxBodySize) {
            brokenWhy_ = "the host sent a frame of type " + std::to_string(type) +
                         " announcing a " + std::to_string(bodySize) +
                         "-byte body, over the limit of " +
                         std::to_string(JMProtocolSdk::kMaxBodySize);
            ok = false;
            break;
        }
        if (available - JMProtocolSdk::kFrameHeaderSize < bodySize) break;
        JMMessageFrame raw;
        raw.type = type;
        raw.body.assign(frame + JMProtocolSdk::kFrameHeaderSize,
                        frame + JMProtocolSdk::kFrameHeaderSize + bodySize);
        at += JMProtocolSdk::kFrameHeaderSize + bodySize;
        if (auto message = JMProtocolSdk::DecodeFrame(raw))
            pending_.push_back(std::move(message));
        else
            ++dropped_;
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
    return ok;
}

Status Client::Receive(int timeoutMs, std::shared_ptr<JMMessageHeader>& out) {
    const long long deadline = DeadlineAfter(timeoutMs);
    while (next_ == pending_.size()) {
        pending_.clear();
        next_ = 0;
        // Frames complete before a break or a close are delivered first.
        if (broken_) return Fail(Status::kBroken, brokenWhy_);
        if (fd_ < 0 || closed_) return Fail(Status::kClosed, StatusText(Status::kClosed));
        if (StopRequested()) return Fail(Status::kInterrupted, "interrupted");
        const int wait = SliceUntil(deadline);
        if (wait < 0) return Fail(Status::kTimeout, StatusText(Status::kTimeout));
        Fill(wait);
    }
    out = pending_[next_++];
    return Status::kOk;
}

Status Client::WaitFor(std::int32_t type, int timeoutMs, std::shared_ptr<JMMessageHeader>& out,
                       const FrameObserver& other) {
    const long long deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        int left = -1;
        if (deadline >= 0) left = static_cast<int>(std::max<long long>(0, deadline - NowMs()));
        const Status s = Receive(left, out);
        if (s == Status::kTimeout)
            return Fail(s, "no reply of type " + std::to_string(type) + " within " +
                               std::to_string(timeoutMs) + " ms");
        if (s != Status::kOk) return s;
        if (out->type == type) {
            error_.clear();
            return Status::kOk;
        }
        if (other) other(out);
    }
}

Status Client::Handshake(int timeoutMs, const FrameObserver& other) {
    std::shared_ptr<JMMessageHeader> m;
    const Status s = WaitFor(kTypeHandsharkReq, timeoutMs, m, other);
    if (s == Status::kTimeout)
        return Fail(
            s, "no handshake request from the host within " + std::to_string(timeoutMs) + " ms");
    if (s != Status::kOk) return s;
    if (auto request = std::dynamic_pointer_cast<HandsharkReqMessage>(m)) {
        serverName_ = request->serverName;
        serverVersion_ = request->serverVersion;
    }
    if (!options_.answerHandshake) return Status::kOk;
    auto reply = std::make_shared<HandsharkRspMessage>();
    reply->type = kTypeHandsharkRsp;
    reply->major = options_.version[0];
    reply->minor = options_.version[1];
    reply->patch = options_.version[2];
    reply->build = options_.version[3];
    reply->clientName = options_.clientName;
    return Send(reply);
}

Status Client::Request(const std::shared_ptr<JMMessageHeader>& request, std::int32_t replyType,
                       int timeoutMs, std::shared_ptr<JMMessageHeader>& reply,
                       const FrameObserver& other) {
    const Status s = Send(request);
    if (s != Status::kOk) return s;
    return WaitFor(replyType, timeoutMs, reply, other);
}

Status Client::RequestNetworks(int timeoutMs, std::shared_ptr<MirrorResponseMessage>& reply,
                               std::int32_t echoId, const std::string& echoText,
                               const FrameObserver& other) {
    std::shared_ptr<JMMessageHeader> m;
    const Status s = Request(NewMessage(kTypeNetworkInfoRequest, echoId, echoText),
                             kTypeNetworkInfoResponse, timeoutMs, m, other);
    if (s != Status::kOk) return s;
    // The codec gives every decoded 852 its class; anything else would be our own fault.
    reply = std::dynamic_pointer_cast<MirrorResponseMessage>(m);
    if (!reply) return Fail(Status::kBroken, "the 852 frame is not a network-information reply");
    return Status::kOk;
}

}  // namespace qxclient
