#include "StressSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"
#include "utils/DataBuffer.h"

namespace stress {

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The repository root, from this file's own path (bench/StressSupport.cpp).
std::string SourceRoot() {
    std::string here = __FILE__;
    for (int i = 0; i < 2; ++i) {
        auto slash = here.rfind('/');
        here = slash == std::string::npos ? std::string(".") : here.substr(0, slash);
    }
    return here;
}

std::string OwnDirectory() {
    char self[4096] = {0};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string DefaultHostBinary() {
    return OwnDirectory() + "/../apps/host/qxmp-host";
}

std::string DefaultFloorBinary() {
    return OwnDirectory() + "/bench_LoadFloor";
}

bool ParseCpuList(const std::string& text, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::stringstream in(text);
    std::string part;
    bool any = false;
    while (std::getline(in, part, ',')) {
        int first = -1, last = -1;
        if (std::sscanf(part.c_str(), "%d-%d", &first, &last) == 2) {
        } else if (std::sscanf(part.c_str(), "%d", &first) == 1) {
            last = first;
        } else {
            return false;
        }
        if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
        for (int c = first; c <= last; ++c) CPU_SET(c, &set);
        any = true;
    }
    return any;
}

std::string MachineText() {
    std::string model = "unknown CPU";
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);) {
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    ::uname(&u);
    std::ostringstream out;
    out << model << ", " << ::sysconf(_SC_NPROCESSORS_ONLN) << " cores online, Linux " << u.release;
    return out.str();
}

std::string DateText() {
    std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
    return text;
}

double ProcCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProcFigures ReadProc(pid_t pid) {
    ProcFigures f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 8, "Threads:") == 0) f.threads = std::atol(line.c_str() + 8);
        if (line.compare(0, 6, "VmRSS:") == 0) f.rssKb = std::atol(line.c_str() + 6);
        if (line.compare(0, 8, "RssAnon:") == 0) f.anonKb = std::atol(line.c_str() + 8);
        if (line.compare(0, 8, "RssFile:") == 0) f.fileKb = std::atol(line.c_str() + 8);
    }
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        long count = 0;
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
        f.fds = count;
    }
    return f;
}

bool HostProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                        const std::string& logPath, std::string& error,
                        const std::vector<std::string>& environment, const std::string& cpus) {
    cpu_set_t cpuSet;
    if (!cpus.empty() && !ParseCpuList(cpus, cpuSet)) {
        error = "not a CPU list: " + cpus;
        return false;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        error = "cannot write " + logPath + ": " + std::strerror(errno);
        return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(log, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
        if (!cpus.empty() && ::sched_setaffinity(0, sizeof cpuSet, &cpuSet) != 0) {
            std::fprintf(stderr, "sched_setaffinity %s: %s\n", cpus.c_str(), std::strerror(errno));
            ::_exit(127);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        std::fprintf(stderr, "exec %s: %s\n", binary.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(log);
    if (pid_ < 0) {
        ::close(out[0]);
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    // Wait for "listening on ADDR:PORT".
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    const std::string prefix = "listening on ";
    auto reported = [&] {
        auto at = text.find(prefix);
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    while (Clock::now() < deadline && !reported()) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Kept open: what the host prints later (it prints little) must not fail.
    stdout_ = out[0];
    if (!reported()) {
        error = "the host did not report its address (see " + logPath + ")";
        Kill();
        return false;
    }
    const std::string line =
        text.substr(text.find(prefix), text.find('\n', text.find(prefix)) - text.find(prefix));
    port_ = std::atoi(line.c_str() + line.rfind(':') + 1);
    return port_ > 0;
}

bool HostProcess::Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exitStatus_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

bool HostProcess::Terminate(std::chrono::milliseconds limit, std::string& outcome) {
    if (!Alive()) {
        outcome = DescribeStatus(exitStatus_) + " before it was asked to stop";
        return false;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            outcome = DescribeStatus(status);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        ::usleep(10000);
    }
    outcome = "did not exit within " + std::to_string(limit.count()) + " ms of SIGTERM";
    Kill();
    return false;
}

void HostProcess::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (stdout_ >= 0) {
        ::close(stdout_);
        stdout_ = -1;
    }
}

std::string HostProcess::DescribeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended (status " + std::to_string(status) + ")";
}

bool WaitForBaseline(HostProcess& host, const ProcFigures& baseline,
                     std::chrono::milliseconds limit, ProcFigures& last, double& seconds) {
    const auto start = Clock::now();
    const auto deadline = start + limit;
    for (;;) {
        last = host.Figures();
        if (last.threads == baseline.threads && last.fds == baseline.fds) {
            seconds = SecondsSince(start);
            return true;
        }
        if (Clock::now() >= deadline || !host.Alive()) break;
        ::usleep(20000);
    }
    seconds = SecondsSince(start);
    return false;
}

ProcFigures WaitForRest(HostProcess& host, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    ProcFigures before = host.Figures();
    while (Clock::now() < deadline) {
        ::usleep(1000000);
        ProcFigures now = host.Figures();
        if (now.threads == before.threads && now.fds == before.fds) return now;
        before = now;
    }
    return before;
}

const char* PictureName(Picture p) {
    switch (p) {
        case Picture::Merged:
            return "board merged";
        case Picture::HostOnly:
            return "host adapters only";
        case Picture::BoardWithoutNetwork:
            return "board listed without its network";
        default:
            return "wrong";
    }
}

Picture ClassifyDemoPicture(const std::vector<JM_Message::JMNetworkItem>& items) {
    auto is = [](const JM_Message::JMNetworkItem& i, int type, const char* ip, const char* name) {
        return i.type == type && i.ip == ip && i.name == name;
    };
    const bool wifiLast = !items.empty() && is(items.back(), 1, "10.0.0.23", "OfficeWiFi");
    if (!wifiLast) return Picture::Wrong;
    if (items.size() == 1) return Picture::BoardWithoutNetwork;
    if (items.size() != 2) return Picture::Wrong;
    if (is(items[0], -1, "192.168.1.50", "BoardNet")) return Picture::Merged;
    if (is(items[0], 0, "192.168.1.10", "office.example")) return Picture::HostOnly;
    return Picture::Wrong;
}

std::vector<std::uint8_t> Encode(const std::shared_ptr<JMMessageHeader>& m) {
    std::shared_ptr<DataBuffer> b = JMProtocolSdk::FrameToBuffer(m);
    return b ? std::vector<std::uint8_t>(b->Data(), b->Data() + b->Size())
             : std::vector<std::uint8_t>();
}

ClientPool::ClientPool(int port, PoolStats& stats) : port_(port), stats_(stats) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
}

ClientPool::~ClientPool() {
    for (auto& c : clients_) CloseClient(*c.second);
    if (epoll_ >= 0) ::close(epoll_);
}

bool ClientPool::Add(int id, int requests, std::chrono::milliseconds spacing, bool untilMerged) {
    auto c = std::make_unique<Client>();
    c->id = id;
    c->requests = requests;
    c->spacing = spacing;
    c->untilMerged = untilMerged;
    c->started = Clock::now();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return false;
    int one = 1;
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(c->fd);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = static_cast<std::uint64_t>(id);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev);
    clients_[id] = std::move(c);
    ++open_;
    return true;
}

bool ClientPool::Run(Clock::time_point deadline, const std::function<void()>& onIdle) {
    epoll_event events[256];
    auto nextIdle = Clock::now();
    while (open_ > 0) {
        if (Clock::now() >= deadline) {
            for (auto& c : clients_) {
                if (c.second->fd >= 0) {
                    Fail(*c.second, "still waiting at the deadline (state " +
                                        std::to_string(static_cast<int>(c.second->state)) + ", " +
                                        std::to_string(c.second->received) + " replies)");
                }
            }
            Reap();
            return false;
        }
        const bool holding = start != nullptr && !released_;
        int n = ::epoll_wait(epoll_, events, 256, holding ? 1 : 50);
        if (holding && start->load()) {
            released_ = true;
            cpuAtRelease = ThreadCpuSeconds();
            for (auto& entry : clients_) {
                Client& c = *entry.second;
                if (c.fd < 0 || c.state != Client::State::Ready) continue;
                c.state = Client::State::AwaitReply;
                SendRequest(c);
            }
        }
        for (int i = 0; i < n; ++i) {
            auto it = clients_.find(static_cast<int>(events[i].data.u64));
            if (it == clients_.end() || it->second->fd < 0) continue;
            Handle(*it->second, events[i].events);
        }
        SendDue();
        Reap();
        if (onIdle && Clock::now() >= nextIdle) {
            onIdle();
            nextIdle = Clock::now() + std::chrono::milliseconds(100);
        }
    }
    return true;
}

void ClientPool::Handle(Client& c, std::uint32_t events) {
    if (c.fd < 0) return;
    if (c.state == Client::State::Connecting && (events & (EPOLLOUT | EPOLLERR))) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return Fail(c, std::string("connect: ") + std::strerror(err));
        c.state = Client::State::AwaitHandshake;
        Watch(c, false);
    }
    if (c.fd >= 0 && (events & EPOLLOUT)) Flush(c);
    if (c.fd >= 0 && events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(c);
}

void ClientPool::SendDue() {
    const auto now = Clock::now();
    for (auto& entry : clients_) {
        Client& c = *entry.second;
        if (c.fd >= 0 && c.sendDue && now >= c.nextSend) {
            c.sendDue = false;
            SendRequest(c);
        }
    }
}

void ClientPool::Watch(Client& c, bool writable) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<std::uint64_t>(c.id);
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void ClientPool::Send(Client& c, const std::shared_ptr<JMMessageHeader>& m) {
    std::vector<std::uint8_t> bytes = Encode(m);
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    Flush(c);
}

void ClientPool::Flush(Client& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Watch(c, true);
            return;
        }
        return Fail(c, std::string("send: ") + std::strerror(errno));
    }
    if (c.state != Client::State::Connecting) Watch(c, false);
}

void ClientPool::Read(Client& c) {
    for (;;) {
        std::uint8_t* room = c.in->Reserve(65536);
        ssize_t n = ::recv(c.fd, room, 65536, 0);
        if (n < 0 && errno == EINTR) {
            c.in->Commit(0);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.in->Commit(0);
            return;
        }
        if (n <= 0) {
            c.in->Commit(0);
            if (c.state != Client::State::Done)
                Fail(c, n == 0 ? "the host closed the connection"
                               : std::string("recv: ") + std::strerror(errno));
            return;
        }
        c.in->Commit(static_cast<std::size_t>(n));
        for (const auto& m : JMProtocolSdk::BufferToFrame(c.in)) {
            OnMessage(c, m);
            if (c.state == Client::State::Done || c.state == Client::State::Failed) return;
        }
        if (c.in->Broken()) return Fail(c, "the host's stream cannot be delimited");
        c.in->Compact();
    }
}

void ClientPool::SendRequest(Client& c) {
    auto request = std::make_shared<JM_Message::JMSessionMessage>();
    request->type = JM_Message::kTypeNetworkInfoRequest;
    ++c.sent;
    request->echoId = fixedEcho ? kFixedEchoId : c.sent;
    request->echoText = fixedEcho ? std::string(kFixedEchoText)
                                  : "c" + std::to_string(c.id) + "-" + std::to_string(c.sent);
    c.lastSend = Clock::now();
    Send(c, request);
}

void ClientPool::OnMessage(Client& c, const std::shared_ptr<JMMessageHeader>& m) {
    if (!m) return Fail(c, "empty message");
    if (c.state == Client::State::AwaitHandshake) {
        auto req = std::dynamic_pointer_cast<JM_Message::HandsharkReqMessage>(m);
        if (!req || m->type != JM_Message::kTypeHandsharkReq)
            return Fail(c, "first frame is type " + std::to_string(m->type));
        auto reply = std::make_shared<JM_Message::HandsharkRspMessage>();
        reply->type = JM_Message::kTypeHandsharkRsp;
        reply->major = 1;
        reply->clientName = "stress";
        Send(c, reply);
        if (c.requests == 0) return Finish(c);
        if (start != nullptr && !released_) {
            c.state = Client::State::Ready;
            if (ready != nullptr) ready->fetch_add(1);
            return;
        }
        c.state = Client::State::AwaitReply;
        return SendRequest(c);
    }
    if (c.state != Client::State::AwaitReply) return;
    auto reply = std::dynamic_pointer_cast<JM_Message::MirrorResponseMessage>(m);
    if (!reply || m->type != JM_Message::kTypeNetworkInfoResponse)
        return Fail(c, "unexpected frame of type " + std::to_string(m->type));
    const std::int32_t echoId = fixedEcho ? kFixedEchoId : c.sent;
    const std::string echo = fixedEcho ? std::string(kFixedEchoText)
                                       : "c" + std::to_string(c.id) + "-" + std::to_string(c.sent);
    if (reply->echoId != echoId || reply->echoText != echo)
        return Fail(c, "reply " + std::to_string(reply->echoId) + "/" + reply->echoText +
                           " to request " + echo);
    if (reply->result != 1 || reply->resultText != "get network info success")
        return Fail(c, "result " + std::to_string(reply->result) + " " + reply->resultText);
    const Picture picture = ClassifyDemoPicture(reply->networks);
    if (picture == Picture::Wrong) {
        std::string items;
        for (const auto& i : reply->networks)
            items += " (" + std::to_string(i.type) + " " + i.ip + " " + i.name + ")";
        return Fail(c, "unexpected networks:" + items);
    }
    stats_.pictures[picture]++;
    stats_.replies++;
    const auto now = Clock::now();
    stats_.replyTimes.push_back(now);
    if (c.received == 0) c.firstReply = now;
    c.lastReply = now;
    stats_.latencyUs.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.lastSend).count()));
    ++c.received;
    if (c.received == c.requests || (c.untilMerged && picture == Picture::Merged)) return Finish(c);
    if (c.spacing.count() > 0) {
        c.sendDue = true;
        c.nextSend = Clock::now() + c.spacing;
        return;
    }
    SendRequest(c);
}

void ClientPool::Finish(Client& c) {
    c.state = Client::State::Done;
    if (c.received > 0) stats_.clientSpans.emplace_back(c.firstReply, c.lastReply);
    // Whatever is still queued (the handshake reply at most) goes out before the
    // close.
    if (!c.out.empty()) {
        int flags = ::fcntl(c.fd, F_GETFL);
        ::fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
        ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    }
    CloseClient(c);
}

void ClientPool::Fail(Client& c, const std::string& why) {
    c.state = Client::State::Failed;
    c.failure = why;
    stats_.failed++;
    if (stats_.failures.size() < 10)
        stats_.failures.push_back("client " + std::to_string(c.id) + ": " + why);
    CloseClient(c);
}

void ClientPool::CloseClient(Client& c) {
    if (c.fd >= 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        --open_;
        finished_.push_back(c.id);
    }
}

void ClientPool::Reap() {
    while (!finished_.empty()) {
        std::vector<int> done;
        done.swap(finished_);
        for (int id : done) {
            auto it = clients_.find(id);
            if (it == clients_.end()) continue;
            std::unique_ptr<Client> c = std::move(it->second);
            clients_.erase(it);
            if (onClosed) onClosed(*c);
        }
    }
}

bool SettleHost(int port, std::chrono::seconds limit, bool fixedEcho) {
    PoolStats settle;
    ClientPool pool(port, settle);
    pool.fixedEcho = fixedEcho;
    pool.Add(2000000000, 400, std::chrono::milliseconds(100),
             /*untilMerged=*/true);
    pool.Run(Clock::now() + limit);
    return settle.pictures[Picture::Merged] > 0 && settle.failed == 0;
}

void MergeStats(PoolStats& into, const PoolStats& from) {
    into.replies += from.replies;
    for (const auto& p : from.pictures) into.pictures[p.first] += p.second;
    into.latencyUs.insert(into.latencyUs.end(), from.latencyUs.begin(), from.latencyUs.end());
    into.replyTimes.insert(into.replyTimes.end(), from.replyTimes.begin(), from.replyTimes.end());
    into.clientSpans.insert(into.clientSpans.end(), from.clientSpans.begin(),
                            from.clientSpans.end());
    into.failed += from.failed;
    for (const std::string& f : from.failures)
        if (into.failures.size() < 10) into.failures.push_back(f);
}

bool RunPools(int port, int clients, int requests, int threads, bool fixedEcho,
              Clock::time_point deadline, const std::function<void()>& onIdle, PoolStats& stats,
              double& cpuSeconds, Clock::time_point& started, const std::function<void()>& onStart,
              std::vector<double>* threadCpuSeconds) {
    std::atomic<int> ready{0};
    std::atomic<bool> start{false};
    if (threads < 1) threads = 1;
    std::vector<PoolStats> perPool(static_cast<std::size_t>(threads));
    std::vector<std::unique_ptr<ClientPool>> pools;
    for (int t = 0; t < threads; ++t) {
        pools.push_back(std::make_unique<ClientPool>(port, perPool[static_cast<std::size_t>(t)]));
        pools.back()->fixedEcho = fixedEcho;
        pools.back()->ready = &ready;
        pools.back()->start = &start;
    }
    for (int i = 0; i < clients; ++i) {
        if (!pools[static_cast<std::size_t>(i % threads)]->Add(i, requests)) {
            std::fprintf(stderr, "cannot open client %d: %s\n", i, std::strerror(errno));
            return false;
        }
    }
    std::vector<std::thread> running;
    std::vector<double> cpu(static_cast<std::size_t>(threads), 0.0);
    std::vector<char> inTime(static_cast<std::size_t>(threads), 0);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const auto i = static_cast<std::size_t>(t);
            inTime[i] = pools[i]->Run(deadline, t == 0 ? onIdle : std::function<void()>());
            // From the start signal on: connecting and the handshakes are not the load.
            cpu[i] = ThreadCpuSeconds() - pools[i]->cpuAtRelease;
        });
    }
    const auto holdUntil = Clock::now() + std::chrono::seconds(60);
    while (ready.load() < clients && Clock::now() < holdUntil) ::usleep(1000);
    if (onStart) onStart();
    started = Clock::now();
    start.store(true);
    for (auto& thread : running) thread.join();
    cpuSeconds = 0;
    bool ok = true;
    for (int t = 0; t < threads; ++t) {
        const auto i = static_cast<std::size_t>(t);
        MergeStats(stats, perPool[i]);
        cpuSeconds += cpu[i];
        ok = ok && inTime[i] != 0;
    }
    if (threadCpuSeconds != nullptr) *threadCpuSeconds = cpu;
    return ok;
}

double SteadyRepliesPerSecond(const PoolStats& stats, double& seconds) {
    seconds = 0;
    if (stats.clientSpans.empty()) return 0;
    Clock::time_point begin = stats.clientSpans.front().first;
    Clock::time_point end = stats.clientSpans.front().second;
    for (const auto& span : stats.clientSpans) {
        begin = std::max(begin, span.first);
        end = std::min(end, span.second);
    }
    if (end <= begin) return 0;
    const long inside = std::count_if(stats.replyTimes.begin(), stats.replyTimes.end(),
                                      [&](Clock::time_point t) { return t > begin && t <= end; });
    seconds = std::chrono::duration<double>(end - begin).count();
    return static_cast<double>(inside) / seconds;
}

std::uint32_t Percentile(std::vector<std::uint32_t> v, double p) {
    if (v.empty()) return 0;
    std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

long CountLogProblems(const std::string& path, std::vector<std::string>& firstFew) {
    std::ifstream log(path);
    long n = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.size() > 1 && (line[0] == 'W' || line[0] == 'E' || line[0] == 'F') &&
            std::isdigit(static_cast<unsigned char>(line[1]))) {
            ++n;
            if (firstFew.size() < 5) firstFew.push_back(line);
        }
    }
    return n;
}

bool Arguments::Parse(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const Option* o = Find(a);
        if (o == nullptr || (o->flag == nullptr && i + 1 >= argc)) {
            std::fprintf(stderr, "%s: unknown or incomplete argument %s\n", program_, a.c_str());
            return false;
        }
        if (o->flag != nullptr) {
            *o->flag = true;
        } else if (o->number != nullptr) {
            *o->number = std::atoi(argv[++i]);
        } else {
            *o->text = argv[++i];
        }
    }
    return true;
}

const Arguments::Option* Arguments::Find(const std::string& name) const {
    for (const Option& o : options_) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

void HostOptions::AddTo(Arguments& args) {
    args.Text("--host", binary);
    args.Text("--scenario", scenario);
    args.Text("--log", log);
    args.Flag("--verbose-host", verbose);
    args.Text("--server-cpus", cpus);
    args.Flag("--no-address-limits", noAddressLimits);
    args.Text("--host-args", extra);
}

void PrintMachine() {
    std::printf("  machine: %s\n  date: %s\n", MachineText().c_str(), DateText().c_str());
}

bool StartHost(HostProcess& host, const HostOptions& o, int maxSessions, const char* program,
               const std::vector<std::string>& environment) {
    // Every client connects from 127.0.0.1, so that address gets every slot.
    const std::string slots = std::to_string(maxSessions);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0",    "--simulate",
                                     o.scenario, "--max-sessions", slots};
    if (!o.noAddressLimits) {
        for (const char* option : {"--max-per-address", "--max-handshaking-per-address"}) {
            args.push_back(option);
            args.push_back(slots);
        }
    }
    if (!o.verbose) args.push_back("--quiet");
    std::istringstream extra(o.extra);
    for (std::string word; extra >> word;) args.push_back(word);
    std::string error;
    if (!host.Start(o.binary, args, o.log, error, environment, o.cpus)) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", program, o.binary.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool StopHost(HostProcess& host, const HostOptions& o) {
    std::string outcome;
    const bool stopped = host.Terminate(std::chrono::seconds(15), outcome);
    std::printf("  host on SIGTERM: %s\n", outcome.c_str());
    std::vector<std::string> problems;
    const long problemLines = CountLogProblems(o.log, problems);
    std::printf("  host warnings and errors logged: %ld\n", problemLines);
    for (const std::string& line : problems) std::printf("    %s\n", line.c_str());
    return stopped;
}

}  // namespace stress

namespace stress {

double ThreadCpuSeconds() {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

int AvailableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

bool ReportDriverCpu(const std::vector<double>& threadCpuSeconds, double seconds) {
    if (threadCpuSeconds.empty() || seconds <= 0) return true;
    double total = 0;
    double busiest = 0;
    for (double c : threadCpuSeconds) {
        total += c;
        if (c > busiest) busiest = c;
    }
    const int cpus = AvailableCpus();
    const double busiestShare = busiest / seconds;
    const double totalShare = total / seconds / cpus;
    std::printf(
        "  driver: %zu threads on %d CPU(s): busiest thread %.0f %% of a core, all together "
        "%.0f %% of its CPUs\n",
        threadCpuSeconds.size(), cpus, 100.0 * busiestShare, 100.0 * totalShare);
    if (busiestShare <= kDriverBusyLimit && totalShare <= kDriverBusyLimit) return true;
    std::printf(
        "  WARNING: the driver was above %.0f %% (a thread or its CPUs as a whole): it may be "
        "what limits this figure; give it more threads (--threads) or CPUs\n",
        100.0 * kDriverBusyLimit);
    return false;
}

}  // namespace stress
