// libqxmp-client against a scripted host on the loopback interface: the test plays the host
// with raw frames, so every byte the client sends and every way a host can misbehave is in
// the test's hand. The real host is the end-to-end tests' business.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientText.h"
#include "client/QXClient.h"
#include "client/qxmp_client.h"
#include "message/JMProtocolSdk.h"
#include "utils/PosixSockets.h"

namespace {

using namespace JM_Message;
using qxclient::Client;
using qxclient::Status;

// The host's end: a listener on 127.0.0.1 and the one connection it accepts.
class ScriptedHost {
public:
    ScriptedHost() {
        listenFd_ = ::OpenSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listenFd_, 4), 0);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &len);
        port_ = ntohs(address.sin_port);
    }
    ~ScriptedHost() {
        if (fd_ >= 0) ::CloseSocket(fd_);
        if (listenFd_ >= 0) ::CloseSocket(listenFd_);
    }

    int Port() const { return port_; }
    std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

    // The client connects first (the backlog holds it), then the host takes it.
    void Accept() { fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC); }

    void SendBytes(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    static std::vector<std::uint8_t> Frame(const std::shared_ptr<JMMessageHeader>& m) {
        auto buffer = JMProtocolSdk::FrameToBuffer(m);
        return {buffer->Data(), buffer->Data() + buffer->Size()};
    }
    void Send(const std::shared_ptr<JMMessageHeader>& m) { SendBytes(Frame(m)); }

    void SendHandshakeRequest(const std::string& name, const std::string& version) {
        auto request = std::make_shared<HandsharkReqMessage>();
        request->type = kTypeHandsharkReq;
        request->serverName = name;
        request->serverVersion = version;
        Send(request);
    }

    // The next frame the client sent, decoded (waiting up to `waits` times 50 ms).
    std::shared_ptr<JMMessageHeader> Next(int waits = 100) {
        for (int i = 0; i < waits && pending_.empty(); ++i) {
            pollfd pfd{};
            pfd.fd = fd_;
            pfd.events = POLLIN;
            if (::poll(&pfd, 1, 50) <= 0) continue;
            std::uint8_t* room = input_->Reserve(4096);
            const auto n = ::recv(fd_, reinterpret_cast<char*>(room), 4096, 0);
            input_->Commit(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (n <= 0) break;
            for (auto& m : JMProtocolSdk::BufferToFrame(input_)) pending_.push_back(m);
        }
        if (pending_.empty()) return nullptr;
        auto m = pending_.front();
        pending_.erase(pending_.begin());
        return m;
    }

    void Close() {
        ::CloseSocket(fd_);
        fd_ = -1;
    }

private:
    int listenFd_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::shared_ptr<DataBuffer> input_ = std::make_shared<DataBuffer>();
    std::vector<std::shared_ptr<JMMessageHeader>> pending_;
};

std::shared_ptr<MirrorResponseMessage> NetworkReply(std::int32_t echoId) {
    auto reply = std::make_shared<MirrorResponseMessage>();
    reply->type = kTypeNetworkInfoResponse;
    reply->echoId = echoId;
    reply->result = 1;
    reply->resultText = "get network info success";
    reply->networks = {{0, "192.168.1.20", "Ethernet"}, {1, "10.0.0.7", "Lobby\x1b[2J"}};
    return reply;
}

TEST(ClientTargetTest, AddressesNamesAndBadPorts) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;  // for an address
        int port;
        const char* name;  // for a name
    };
    const Case cases[] = {
        {"127.0.0.1:18851", true, "127.0.0.1", 18851, ""},
        {"[::1]:80", true, "::1", 80, ""},
        {"display.local:1", true, "display.local", 1, ""},
        {"localhost:65535", true, "localhost", 65535, ""},
        {"Meeting room", true, "", 0, "Meeting room"},
        {"qxmp-host", true, "", 0, "qxmp-host"},
        {"Room: east", true, "", 0, "Room: east"},  // not digits after the colon
        {"127.0.0.1:99999", false, "", 0, ""},
        {"127.0.0.1:0", false, "", 0, ""},
        {"127.0.0.1:", false, "", 0, ""},
        {"[::1]", false, "", 0, ""},
        {"[::1]:x", false, "", 0, ""},
        {"127.0.0.1", false, "", 0, ""},  // an address without its port
        {"::1", false, "", 0, ""},
        {"::1:80", false, "", 0, ""},  // an IPv6 address of its own: [::1]:80 has the port
        {":18851", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qxclient::Target target;
        std::string error;
        ASSERT_EQ(qxclient::ParseTarget(c.text, target, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.name, c.name);
    }
}

TEST(ClientTest, HandshakeAnswersWithTheConfiguredVersionAndName) {
    ScriptedHost host;
    qxclient::ClientOptions options;
    options.version[0] = 2;
    options.version[1] = 1;
    options.version[2] = 0;
    options.version[3] = 7;
    options.clientName = "pytest\x01";
    qxclient::Client client(options);
    ASSERT_TRUE(client.Connect("127.0.0.1", host.Port(), 3000)) << client.Error();
    host.Accept();
    // A frame before the request reaches the observer, not the handshake.
    auto early = Client::NewMessage(900);
    host.Send(early);
    host.SendHandshakeRequest("Display\x1b]0;x\x07", "0.1.0");
    std::vector<std::int32_t> seen;
    ASSERT_EQ(client.Handshake(3000, [&](const auto& m) { seen.push_back(m->type); }), Status::kOk);
    EXPECT_EQ(seen, std::vector<std::int32_t>{900});
    EXPECT_EQ(client.ServerName(), "Display\x1b]0;x\x07");  // kept as sent ...
    EXPECT_EQ(qxclient::Printable(client.ServerName()),
              "Display\\x1b]0;x\\x07");  // ... shown escaped
    EXPECT_EQ(client.ServerVersion(), "0.1.0");
    auto reply = std::dynamic_pointer_cast<HandsharkRspMessage>(host.Next());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kTypeHandsharkRsp);
    EXPECT_EQ(std::vector<int>({reply->major, reply->minor, reply->patch, reply->build}),
              std::vector<int>({2, 1, 0, 7}));
    EXPECT_EQ(reply->clientName, "pytest\x01");
}

TEST(ClientTest, NoAnswerWhenToldNotToAndTimeoutWithoutARequest) {
    ScriptedHost host;
    qxclient::ClientOptions options;
    options.answerHandshake = false;
    qxclient::Client client(options);
    ASSERT_TRUE(client.Connect("127.0.0.1", host.Port(), 3000));
    host.Accept();
    EXPECT_EQ(client.Handshake(100), Status::kTimeout);
    EXPECT_NE(client.Error().find("no handshake request"), std::string::npos) << client.Error();
    host.SendHandshakeRequest("h", "1");
    EXPECT_EQ(client.Handshake(3000), Status::kOk);
    EXPECT_EQ(host.Next(4), nullptr);  // nothing was answered
}

TEST(ClientTest, NetworkRequestGetsItsReplyFromBytesThatArriveOneByOne) {
    ScriptedHost host;
    qxclient::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", host.Port(), 3000));
    host.Accept();
    host.SendHandshakeRequest("h", "1");
    ASSERT_EQ(client.Handshake(3000), Status::kOk);
    ASSERT_TRUE(host.Next());  // the handshake reply

    // Before the reply: a status frame (to the observer) and a frame whose body does not
    // decode (dropped, counted, the stream goes on). Then the reply, a byte at a time.
    auto status = std::make_shared<AirplayStatusMessage>();
    status->type = 833;
    std::vector<std::uint8_t> bytes = ScriptedHost::Frame(status);
    const std::vector<std::uint8_t> undecodable = {0x4a, 0x4d, 0x53, 0x47, 0, 0, 3,
                                                   0x54, 0,    0,    0,    2, 0, 0};
    bytes.insert(bytes.end(), undecodable.begin(), undecodable.end());
    const auto reply = ScriptedHost::Frame(NetworkReply(7));
    std::thread writer([&] {
        ASSERT_TRUE(host.Next());  // the request, before any answer
        host.SendBytes(bytes);
        for (std::uint8_t b : reply) host.SendBytes({b});
    });
    std::shared_ptr<MirrorResponseMessage> got;
    std::vector<std::int32_t> seen;
    const Status s = client.RequestNetworks(5000, got, 7, "abc",
                                            [&](const auto& m) { seen.push_back(m->type); });
    writer.join();
    ASSERT_EQ(s, Status::kOk) << client.Error();
    EXPECT_EQ(seen, std::vector<std::int32_t>{833});
    EXPECT_EQ(client.DroppedFrames(), 1u);
    EXPECT_EQ(got->echoId, 7);
    ASSERT_EQ(got->networks.size(), 2u);
    EXPECT_EQ(got->networks[1].name, "Lobby\x1b[2J");
}

TEST(ClientTest, RequestCarriesEchoMembersAndTimeoutClosedAndBrokenStayApart) {
    ScriptedHost host;
    qxclient::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", host.Port(), 3000));
    host.Accept();
    host.SendHandshakeRequest("h", "1");
    ASSERT_EQ(client.Handshake(3000), Status::kOk);
    ASSERT_TRUE(host.Next());

    std::shared_ptr<MirrorResponseMessage> got;
    EXPECT_EQ(client.RequestNetworks(100, got, 5, "e2e"), Status::kTimeout);
    auto request = std::dynamic_pointer_cast<JMSessionMessage>(host.Next());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, kTypeNetworkInfoRequest);
    EXPECT_EQ(request->echoId, 5);
    EXPECT_EQ(request->echoText, "e2e");

    // A complete frame, then bytes that are not frames: the frame still arrives, then the
    // break, with its reason.
    auto bytes = ScriptedHost::Frame(NetworkReply(5));
    bytes.insert(bytes.end(), {'J', 'M', 'S', 'X'});
    host.SendBytes(bytes);
    std::shared_ptr<JMMessageHeader> m;
    ASSERT_EQ(client.Receive(3000, m), Status::kOk);
    EXPECT_EQ(m->type, kTypeNetworkInfoResponse);
    EXPECT_EQ(client.Receive(3000, m), Status::kBroken);
    EXPECT_NE(client.Error().find("4a 4d 53 58"), std::string::npos) << client.Error();
    EXPECT_FALSE(client.Connected());

    // A host that just closes.
    ScriptedHost other;
    ASSERT_TRUE(client.Connect("127.0.0.1", other.Port(), 3000));
    other.Accept();
    other.Close();
    EXPECT_EQ(client.Receive(3000, m), Status::kClosed);
}

TEST(ClientTest, OversizeLengthBreaksAtOnceAndOversizeMessageIsNotSent) {
    ScriptedHost host;
    qxclient::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", host.Port(), 3000));
    host.Accept();
    host.SendBytes({0x4a, 0x4d, 0x53, 0x47, 0, 0, 3, 0x54, 0, 0x10, 0, 0});
    std::shared_ptr<JMMessageHeader> m;
    EXPECT_EQ(client.Receive(3000, m), Status::kBroken);
    EXPECT_NE(client.Error().find("1048576-byte body"), std::string::npos) << client.Error();

    ScriptedHost other;
    ASSERT_TRUE(client.Connect("127.0.0.1", other.Port(), 3000));
    other.Accept();
    auto big = Client::NewMessage(kTypeNetworkInfoRequest, 0, std::string(1 << 20, 'x'));
    EXPECT_EQ(client.Send(big), Status::kTooLarge);
    EXPECT_EQ(client.Send(Client::NewMessage(kTypeNetworkInfoRequest)), Status::kOk);
    auto first = other.Next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->echoText.empty());  // the oversize one never went out
}

TEST(ClientTest, StopFlagEndsAWaitAndRefusedConnectSaysWhy) {
    volatile std::sig_atomic_t stop = 0;
    qxclient::ClientOptions options;
    options.stop = &stop;
    qxclient::Client client(options);
    ScriptedHost host;
    ASSERT_TRUE(client.Connect("127.0.0.1", host.Port(), 3000));
    host.Accept();
    stop = 1;
    std::shared_ptr<JMMessageHeader> m;
    EXPECT_EQ(client.Receive(-1, m), Status::kInterrupted);

    // A host that reads nothing: sends go out while the socket's buffers take them; the one
    // that finds no room waits only while the flag is down (here it is up already).
    auto large = client.NewMessage(JM_Message::kTypeSendResponse, 1, std::string(900 * 1024, 'x'));
    Status sent = Status::kOk;
    for (int i = 0; i < 256 && sent == Status::kOk; ++i) sent = client.Send(large);
    EXPECT_EQ(sent, Status::kInterrupted) << client.Error();
    EXPECT_NE(client.Error().find("interrupted"), std::string::npos) << client.Error();

    int port = 0;
    {
        ScriptedHost gone;  // a port that was just free
        port = gone.Port();
    }
    qxclient::Client refused;
    EXPECT_FALSE(refused.Connect("127.0.0.1", port, 3000));
    EXPECT_NE(refused.Error().find("cannot connect to 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << refused.Error();
    EXPECT_FALSE(refused.ConnectTo("127.0.0.1:99999", 3000));
    EXPECT_NE(refused.Error().find("bad port"), std::string::npos) << refused.Error();
}

TEST(ClientCApiTest, HandshakeNetworksFramesAndErrors) {
    ScriptedHost host;
    qxmp_client* c = qxmp_client_new("c-app", 1, 2, 3, 4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qxmp_client_connect(c, "127.0.0.1:99999", 1000), QXMP_BAD_ARGUMENT);
    EXPECT_NE(std::strstr(qxmp_client_error(c), "bad port"), nullptr) << qxmp_client_error(c);
    ASSERT_EQ(qxmp_client_connect(c, host.Target().c_str(), 3000), QXMP_OK);
    host.Accept();
    host.SendHandshakeRequest("Display", "0.1.0");
    ASSERT_EQ(qxmp_client_handshake(c, 3000), QXMP_OK);
    EXPECT_STREQ(qxmp_client_server_name(c), "Display");
    auto reply = std::dynamic_pointer_cast<HandsharkRspMessage>(host.Next());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->clientName, "c-app");
    EXPECT_EQ(reply->build, 4);

    host.Send(NetworkReply(0));
    qxmp_frame frame{};
    ASSERT_EQ(qxmp_client_request_networks(c, 3000, &frame), QXMP_OK);
    EXPECT_EQ(frame.type, 852);
    EXPECT_EQ(frame.has_result, 1);
    EXPECT_EQ(frame.result, 1);
    ASSERT_EQ(qxmp_client_network_count(c), 2u);
    qxmp_network n{};
    ASSERT_EQ(qxmp_client_network(c, 0, &n), QXMP_OK);
    EXPECT_EQ(n.type, 0);
    EXPECT_STREQ(n.ip, "192.168.1.20");
    EXPECT_STREQ(n.name, "Ethernet");
    EXPECT_EQ(qxmp_client_network(c, 2, &n), QXMP_BAD_ARGUMENT);

    ASSERT_EQ(qxmp_client_send(c, 831, 9, "ap", "arg", 3), QXMP_OK);
    auto sent = std::dynamic_pointer_cast<JMSessionMessage>(host.Next());  // the 851
    sent = std::dynamic_pointer_cast<JMSessionMessage>(host.Next());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type, 831);
    EXPECT_EQ(sent->echoId, 9);
    EXPECT_EQ(sent->sessionText, "arg");
    EXPECT_EQ(sent->sessionValue, 3);

    auto status = std::make_shared<AirplayStatusMessage>();
    status->type = 833;
    status->echoId = 9;
    host.Send(status);
    ASSERT_EQ(qxmp_client_wait_frame(c, QXMP_ANY_TYPE, 3000, &frame), QXMP_OK);
    EXPECT_EQ(frame.type, 833);
    EXPECT_EQ(frame.echo_id, 9);
    EXPECT_EQ(frame.has_result, 0);
    EXPECT_EQ(qxmp_client_wait_frame(c, 852, 50, &frame), QXMP_TIMEOUT);
    qxmp_client_interrupt(c);
    EXPECT_EQ(qxmp_client_wait_frame(c, 852, -1, &frame), QXMP_INTERRUPTED);
    host.Close();
    EXPECT_EQ(qxmp_client_wait_frame(c, 852, 3000, &frame), QXMP_CLOSED);  // interrupt consumed
    qxmp_client_free(c);
    EXPECT_EQ(qxmp_client_handshake(nullptr, 0), QXMP_BAD_ARGUMENT);
}

}  // namespace
