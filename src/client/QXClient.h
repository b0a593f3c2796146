// The client side of the host's protocol (docs/protocol.md) as a library: one connection to
// a qxmp-host, found by address or by its announced name; the handshake; requests with their
// replies; waiting for frames. The C interface for apps in other languages is
// client/qxmp_client.h.
//
// A Client is used by one thread at a time (it holds no lock); several clients may run on
// several threads. Every wait takes a timeout and ends early when the stop flag given in
// ClientOptions becomes non-zero (a signal handler may set it). A frame whose body does not
// decode is dropped and counted (DroppedFrames), with the codec's warning through glog.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/Discovery.h"
#include "client/QXClientExport.h"
#include "message/JMMessage.h"
#include "message/JMMessageType.h"

struct addrinfo;

namespace qxclient {

// The outcome of a send or a wait. Timeout, a closed connection and a broken stream stay
// apart, so a caller can tell "nothing yet" from "never".
enum class Status {
    kOk = 0,
    kTimeout,      // nothing arrived in time
    kClosed,       // the host closed the connection, or there is none
    kBroken,       // the host sent bytes that are not frames; the connection is closed
    kInterrupted,  // the stop flag was raised
    kTooLarge,     // the message does not fit in one frame (1 MiB); nothing was sent
};

QXMP_CLIENT_API const char* StatusText(Status status);

// Where --connect points: an address and port, or a name announced on the local network.
struct QXMP_CLIENT_API Target {
    std::string host;  // numeric address or host name; empty for a name
    int port = 0;
    std::string name;  // the announced instance name; empty for an address
};

// Reads "HOST:PORT", "[IPV6]:PORT" or an announced NAME. Text that looks like an address (it
// starts with '[', is a bare numeric address, or what follows its last ':' is empty or
// digits) must carry a port from 1 to 65535; anything else is a name. False, with `error`,
// for an empty text or an address with a bad or missing port.
QXMP_CLIENT_API bool ParseTarget(const std::string& text, Target& target, std::string& error);

struct QXMP_CLIENT_API ClientOptions {
    // The handshake reply's version and client name.
    std::int32_t version[4] = {1, 0, 0, 0};
    std::string clientName = "qxmp-client";
    // False: receive the handshake request but never answer it (the host then drops the
    // connection after 3000 ms).
    bool answerHandshake = true;
    // Ends every wait early when it becomes non-zero; may be null. Not owned.
    const volatile std::sig_atomic_t* stop = nullptr;
};

// Called with each frame that arrives while a call waits for another type code, in order.
using FrameObserver = std::function<void(const std::shared_ptr<JM_Message::JMMessageHeader>&)>;

class QXMP_CLIENT_API Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to host:port within timeoutMs; each address the name resolves to is tried in
    // turn within the one deadline. False, with Error(), when none answers.
    bool Connect(const std::string& host, int port, int timeoutMs);
    // Connects to what ParseTarget reads from `target`: an address, or the host announced
    // under that name (looked up within timeoutMs, then connected within timeoutMs). The
    // host found is written to `found` when given.
    bool ConnectTo(const std::string& target, int timeoutMs, FoundHost* found = nullptr);
    bool Connected() const { return fd_ >= 0 && !closed_; }
    void Close();

    // Waits for the host's handshake request (code 1) and answers it (code 3) unless the
    // options say not to. Frames before the request go to `other`.
    Status Handshake(int timeoutMs, const FrameObserver& other = {});
    // The request's two texts (the host's name and version), as sent: untrusted.
    const std::string& ServerName() const { return serverName_; }
    const std::string& ServerVersion() const { return serverVersion_; }

    // A message of the class the protocol gives `type`, every member at its default but
    // the type code, echoId and echoText.
    static std::shared_ptr<JM_Message::JMMessageHeader> NewMessage(
        std::int32_t type, std::int32_t echoId = 0, const std::string& echoText = {});

    Status Send(const std::shared_ptr<JM_Message::JMMessageHeader>& message);

    // The next frame within timeoutMs (negative: no limit).
    Status Receive(int timeoutMs, std::shared_ptr<JM_Message::JMMessageHeader>& out);
    // The next frame of type code `type` within timeoutMs; frames of other codes go to
    // `other` on the way.
    Status WaitFor(std::int32_t type, int timeoutMs,
                   std::shared_ptr<JM_Message::JMMessageHeader>& out,
                   const FrameObserver& other = {});
    // Sends `request` and waits for a frame of `replyType` (the host answers in order, so
    // the first such frame is the reply).
    Status Request(const std::shared_ptr<JM_Message::JMMessageHeader>& request,
                   std::int32_t replyType, int timeoutMs,
                   std::shared_ptr<JM_Message::JMMessageHeader>& reply,
                   const FrameObserver& other = {});
    // The network-information request (851) and its reply (852).
    Status RequestNetworks(int timeoutMs, std::shared_ptr<JM_Message::MirrorResponseMessage>& reply,
                           std::int32_t echoId = 0, const std::string& echoText = {},
                           const FrameObserver& other = {});

    // Why the last call that failed failed, one line; texts from the host in it are escaped.
    const std::string& Error() const { return error_; }
    // Frames dropped since connecting because their bodies did not decode (the connection
    // goes on after each).
    std::size_t DroppedFrames() const { return dropped_; }

private:
    Status Fail(Status status, const std::string& why);
    bool StopRequested() const { return options_.stop != nullptr && *options_.stop != 0; }
    bool ConnectOne(int fd, const addrinfo* address, long long deadlineMs, std::string& why);
    // Reads once (waiting at most waitMs) and delimits what arrived.
    Status Fill(int waitMs);
    bool Delimit();

    ClientOptions options_;
    int fd_ = -1;
    bool closed_ = false;
    bool broken_ = false;  // the input could not be delimited; the socket is closed
    std::string brokenWhy_;
    std::vector<std::uint8_t> input_;
    std::vector<std::shared_ptr<JM_Message::JMMessageHeader>> pending_;
    std::size_t next_ = 0;  // first undelivered entry of pending_
    std::size_t dropped_ = 0;
    std::string serverName_;
    std::string serverVersion_;
    std::string error_;
};

}  // namespace qxclient
