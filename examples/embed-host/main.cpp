// embed-host: the least a host process does around the library. It listens on loopback TCP,
// runs one session per accepted connection (started, then sent the handshake request),
// implements the host callbacks, and on SIGINT or SIGTERM stops every session and releases
// the AirPlay server. It runs on the simulated system, so it reads none of the machine's
// adapters or devices.
//
//   embed-host PORT      (0: a free port; the "listening on 127.0.0.1:PORT" line tells it)
//
// Threads: main() is the accept loop and alone creates, starts, stops and destroys sessions.
// The callbacks come from session threads; they print, register stream-play clients, or hand
// an ended session to the accept loop through a pipe. None stops its own session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/System.h"
#include "session/IQXFuncService.h"
#include "session/IQXMediaPlayClient.h"
#include "session/IQXMediaStreamPlayClient.h"
#include "session/QXMediaPlaySession.h"
#include "session/QXSingleton.h"

namespace {

using StreamPlayService = IQXFuncService<IQXMediaStreamPlayClient>;

int gWakeWrite = -1;  // the pipe's write end: an ended session's id, or 0 for shut-down

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void OnSignal(int) {
    const std::uint64_t stop = 0;
    (void)!::write(gWakeWrite, &stop, sizeof stop);
}

class StreamClient : public IQXMediaStreamPlayClient {
public:
    void OnStreamPlayMessage(int funcType,
                             const std::shared_ptr<JM_Message::JMMessageHeader>&) override {
        Say("stream-play message for function " + std::to_string(funcType));
    }
};

class Callbacks : public IQXMediaPlayClient {
public:
    explicit Callbacks(std::uint64_t id) : id_(id) {}

    void OnSessionExit() override { End(); }
    void OnSessionDisconnected() override { End(); }

    void OnCreateClient(const FuncClientInfo& info) override {
        Say("OnCreateClient for function " + std::to_string(info.funcType));
        auto service = std::dynamic_pointer_cast<StreamPlayService>(info.func.lock());
        if (!service) return;
        std::lock_guard<std::mutex> guard(mutex_);
        auto& client = clients_[info.funcType];
        if (!client) client = std::make_unique<StreamClient>();
        service->RegisterClient(client.get());
    }

    void OnReleaseClient(const FuncClientInfo& info) override {
        Say("OnReleaseClient for function " + std::to_string(info.funcType));
        if (auto service = std::dynamic_pointer_cast<StreamPlayService>(info.func.lock()))
            service->RegisterClient(nullptr);
    }

private:
    void End() { (void)!::write(gWakeWrite, &id_, sizeof id_); }

    const std::uint64_t id_;
    std::mutex mutex_;  // guards clients_
    // Outlive the session: the functions are given null before the session goes away.
    std::map<int, std::unique_ptr<StreamClient>> clients_;
};

struct Entry {
    std::unique_ptr<Callbacks> callbacks;  // outlives the session
    std::shared_ptr<QXMediaPlaySession> session;
};

int Listen(int port, int& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    bound = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: embed-host PORT\n");
        return 2;
    }
    // Before any library object exists.
    platform::UseSystem(platform::SystemKind::Simulated);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
    gWakeWrite = pipeFds[1];
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    int port = 0;
    const int listenFd = Listen(std::atoi(argv[1]), port);
    if (listenFd < 0) {
        std::perror("embed-host: cannot listen");
        return 1;
    }
    Say("listening on 127.0.0.1:" + std::to_string(port));

    std::map<std::uint64_t, Entry> sessions;
    std::uint64_t nextId = 1;
    for (bool running = true; running;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR from a signal: the pipe has it
        if (fds[1].revents & POLLIN) {
            std::uint64_t id = 0;
            if (::read(pipeFds[0], &id, sizeof id) == sizeof id) {
                if (id == 0) {
                    running = false;
                } else if (auto it = sessions.find(id); it != sessions.end()) {
                    it->second.session->Stop();
                    sessions.erase(it);
                    Say("session " + std::to_string(id) + " ended");
                }
            }
        }
        if (running && (fds[0].revents & POLLIN)) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd =
                ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::uint64_t id = nextId++;
            Entry entry;
            entry.callbacks = std::make_unique<Callbacks>(id);
            unsigned int socket = static_cast<unsigned int>(fd);  // the session owns it now
            entry.session = std::make_shared<QXMediaPlaySession>(entry.callbacks.get(), socket,
                                                                 reinterpret_cast<sockaddr&>(peer));
            // A session that cannot start (no thread to be had) has said why in the log;
            // dropping it closes the connection.
            if (!entry.session->Start()) continue;
            entry.session->SendHandshark("embed-host", "0.1.0");
            Say("session " + std::to_string(id) + " from " + entry.session->IP());
            sessions.emplace(id, std::move(entry));
        }
    }

    for (auto& [id, entry] : sessions) entry.session->Stop();
    sessions.clear();
    QX::Singleton<QXMediaAirPlayServer>::ReleaseInstance();
    Say("stopped");
    // The library's background threads (the board link) may still log: end without running
    // static destructors under them, as qxmp-host does.
    std::fflush(stderr);
    std::_Exit(0);
}
