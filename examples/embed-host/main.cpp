// embed-host: the least a host process does around the library, on Linux and on Windows
// (docs/embedding.md). It listens on loopback TCP, runs one session per accepted connection
// (started, then sent the handshake request), implements the host callbacks, plays the
// stream-play functions (it prints the members of each message and answers a resolution), and
// on SIGINT or SIGTERM (Ctrl+C or Ctrl+Break on Windows) stops every session and releases the
// AirPlay server. The library's log lines come to its own sink, which writes them to standard
// error as "embed-host: I FILE:LINE] TEXT", within limits of its choosing.
//
//   embed-host PORT [SCENARIO]
//
// PORT 0 takes a free port; the "listening on 127.0.0.1:PORT" line tells it. With SCENARIO
// it runs on the simulated display of that scenario file (docs/scenario.md), otherwise on
// the machine's own adapters and board.
//
// Threads: main() is the accept loop and alone creates, starts, stops and destroys sessions.
// The callbacks come from session threads; they print, register players, answer through the
// session, or hand an ended session to the accept loop through a loopback datagram. None stops
// its own session. The log sink is called on whichever library thread logs.
#ifdef _WIN32
#include <winsock2.h>  // before any other Windows header
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QXMediaPlayServiceVersion.h"
#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "platform/Scenario.h"
#include "platform/System.h"
#include "session/IQXFuncService.h"
#include "session/IQXMediaPlayClient.h"
#include "session/IQXMediaStreamPlayClient.h"
#include "session/QXLogSink.h"
#include "session/QXMediaPlaySession.h"
#include "session/QXSingleton.h"

namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) {
    ::closesocket(s);
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void CloseSocket(Socket s) {
    ::close(s);
}
#endif

using StreamPlayService = IQXFuncService<IQXMediaStreamPlayClient>;

// The accept loop's wake-up: a UDP socket on loopback; a datagram carries an ended session's
// id, or 0 for shut-down. Sending is safe from a signal handler and from any thread.
Socket gWake = kNoSocket;
sockaddr_in gWakeAddress{};

void Wake(std::uint64_t id) {
    (void)::sendto(gWake, reinterpret_cast<const char*>(&id), sizeof id, 0,
                   reinterpret_cast<const sockaddr*>(&gWakeAddress), sizeof gWakeAddress);
}

void OnSignal(int) {
    Wake(0);
}

// The library's lines, one call each: fprintf writes a call's text whole, whichever thread
// logs. A frame-log line's text starts with a line break, kept as it is.
void LogLine(int severity, const char* file, int line, const std::string& text) {
    const char* const kSeverities = "IWE";
    const char letter = severity >= 0 && severity <= 2 ? kSeverities[severity] : '?';
    const std::string path = file != nullptr ? file : "";
    const std::string base = path.substr(path.find_last_of("/\\") + 1);
    std::fprintf(stderr, "embed-host: %c %s:%d] %s\n", letter, base.c_str(), line, text.c_str());
}

void Say(const std::string& line) {
    static std::mutex mutex;  // lines from session threads stay whole
    std::lock_guard<std::mutex> guard(mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The player of one stream-play function: reads what the mobile client sends and answers a
// screen resolution with a reply of its own.
class Player : public IQXMediaStreamPlayClient {
public:
    explicit Player(std::weak_ptr<IQXMediaPlaySession> session) : session_(std::move(session)) {}

    void OnStreamPlayMessage(int funcType,
                             const std::shared_ptr<JM_Message::JMMessageHeader>& message) override {
        using namespace JM_Message;
        const std::string function = " for function " + std::to_string(funcType);
        // The most derived class first: an orientation is a resolution too.
        if (auto o = std::dynamic_pointer_cast<ScreenOrientationMessage>(message)) {
            Say("orientation " + std::to_string(o->orientation) + " at " + Size(*o) + function);
        } else if (auto r = std::dynamic_pointer_cast<ScreenReslutionMessage>(message)) {
            Say("resolution " + Size(*r) + function);
            auto reply = std::make_shared<JMResponseMessage>();
            reply->type = kTypeStreamBothResponse;
            reply->echoId = r->echoId;
            reply->result = 1;
            reply->resultText = "playing at " + Size(*r);
            if (auto session = session_.lock()) session->SendProtocolFrame(reply);
        } else if (auto s = std::dynamic_pointer_cast<JMSessionMessage>(message)) {
            Say("request " + std::to_string(s->type) + " \"" + s->sessionText + "\"" + function);
        } else {
            Say("stream-play message " + std::to_string(message->type) + function);
        }
    }

private:
    static std::string Size(const JM_Message::ScreenReslutionMessage& m) {
        return std::to_string(m.width) + "x" + std::to_string(m.height);
    }

    const std::weak_ptr<IQXMediaPlaySession> session_;
};

class Callbacks : public IQXMediaPlayClient {
public:
    explicit Callbacks(std::uint64_t id) : id_(id) {}

    // Before the session starts: the players answer through it.
    void SetSession(std::weak_ptr<IQXMediaPlaySession> session) { session_ = std::move(session); }

    // Never Stop here: this is the session's own thread. The accept loop stops it.
    void OnSessionExit() override { Wake(id_); }
    void OnSessionDisconnected() override { Wake(id_); }

    void OnCreateClient(const FuncClientInfo& info) override {
        Say("OnCreateClient for function " + std::to_string(info.funcType));
        auto service = std::dynamic_pointer_cast<StreamPlayService>(info.func.lock());
        if (!service) return;
        std::lock_guard<std::mutex> guard(mutex_);
        auto& player = players_[info.funcType];
        if (!player) player = std::make_unique<Player>(session_);
        service->RegisterClient(player.get());
    }

    void OnReleaseClient(const FuncClientInfo& info) override {
        Say("OnReleaseClient for function " + std::to_string(info.funcType));
        if (auto service = std::dynamic_pointer_cast<StreamPlayService>(info.func.lock()))
            service->RegisterClient(nullptr);
    }

private:
    const std::uint64_t id_;
    std::weak_ptr<IQXMediaPlaySession> session_;
    std::mutex mutex_;  // guards players_
    // Outlive the session: the functions are given null before the session goes away.
    std::map<int, std::unique_ptr<Player>> players_;
};

struct Entry {
    std::unique_ptr<Callbacks> callbacks;  // outlives the session
    std::shared_ptr<QXMediaPlaySession> session;
};

// A socket bound to 127.0.0.1:port (0: any free port), its address in `bound`.
Socket Bind(int type, int port, sockaddr_in& bound) {
    const Socket s = ::socket(AF_INET, type, 0);
    if (s == kNoSocket) return kNoSocket;
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof bound;
    if (::bind(s, reinterpret_cast<sockaddr*>(&bound), len) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        CloseSocket(s);
        return kNoSocket;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: embed-host PORT [SCENARIO]\n");
        return 2;
    }
#ifdef _WIN32
    // The library uses Winsock but leaves starting it to the host.
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fprintf(stderr, "embed-host: Winsock does not start\n");
        return 1;
    }
#endif
    // Before any library object exists: where its log goes, the system it works on.
    QX::SetLogSink(LogLine);
    // A session may write twice the library's default before its limit holds (100 lines at
    // once, then 10 a second); all lines together stay within the default 256 KiB a second.
    QX::LogLimits limits = QX::GetLogLimits();
    limits.burstLines = 100;
    limits.linesPerSecond = 10;
    if (!QX::SetLogLimits(limits)) return 2;  // only a value out of range is refused
    if (argc == 3) {
        std::string error;
        if (!platform::LoadScenario(argv[2], &error)) {
            std::fprintf(stderr, "embed-host: %s\n", error.c_str());
            return 2;
        }
    } else {
        platform::UseSystem(platform::SystemKind::Linux);  // the machine's own (Windows too)
    }

    sockaddr_in listenAddress{};
    const Socket listener = Bind(SOCK_STREAM, std::atoi(argv[1]), listenAddress);
    gWake = Bind(SOCK_DGRAM, 0, gWakeAddress);
    if (listener == kNoSocket || gWake == kNoSocket || ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "embed-host: cannot listen on 127.0.0.1:%s\n", argv[1]);
        return 1;
    }
#ifdef _WIN32
    std::signal(SIGBREAK, OnSignal);
#else
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    Say("listening on 127.0.0.1:" + std::to_string(ntohs(listenAddress.sin_port)));

    std::map<std::uint64_t, Entry> sessions;
    std::uint64_t nextId = 1;
    for (bool running = true; running;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        FD_SET(gWake, &readable);
        const int highest = static_cast<int>(listener > gWake ? listener : gWake);
        if (::select(highest + 1, &readable, nullptr, nullptr, nullptr) <= 0) continue;  // EINTR
        if (FD_ISSET(gWake, &readable)) {
            std::uint64_t id = 0;
            if (::recv(gWake, reinterpret_cast<char*>(&id), sizeof id, 0) == sizeof id) {
                if (id == 0) {
                    running = false;
                } else if (auto it = sessions.find(id); it != sessions.end()) {
                    it->second.session->Stop();
                    sessions.erase(it);
                    Say("session " + std::to_string(id) + " ended");
                }
            }
        }
        if (running && FD_ISSET(listener, &readable)) {
            sockaddr_storage peer{};  // the session reads it by its family: room for any
            socklen_t len = sizeof peer;
            const Socket s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
            if (s == kNoSocket) continue;
            const std::uint64_t id = nextId++;
            Entry entry;
            entry.callbacks = std::make_unique<Callbacks>(id);
            unsigned int socket = static_cast<unsigned int>(s);  // the session owns it now
            entry.session = std::make_shared<QXMediaPlaySession>(entry.callbacks.get(), socket,
                                                                 reinterpret_cast<sockaddr&>(peer));
            entry.callbacks->SetSession(entry.session);
            // A session that cannot start (no thread to be had) has said why in the log;
            // dropping it closes the connection.
            if (!entry.session->Start()) continue;
            // The host's own name and version; this example takes the library's version.
            entry.session->SendHandshark("embed-host", QXMPS_VERSION);
            Say("session " + std::to_string(id) + " from " + entry.session->IP());
            sessions.emplace(id, std::move(entry));
        }
    }

    for (auto& [id, entry] : sessions) entry.session->Stop();
    sessions.clear();
    QX::Singleton<QXMediaAirPlayServer>::ReleaseInstance();
    platform::StopScenario();
    Say("stopped");
    // The library's background threads (the board link) may still log: end without running
    // static destructors under them, as qxmp-host does.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
