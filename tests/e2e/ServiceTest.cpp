// qxmp-host as systemd runs it: the notifications on the socket NOTIFY_SOCKET names (READY,
// the status line, the watchdog's keep-alive only while the host answers, STOPPING), its
// metrics endpoint, and SIGHUP reading the configuration file again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/E2eSupport.h"

namespace e2e {
namespace {

// The service manager's end: a datagram socket in a temporary folder, named to the host's
// children through NOTIFY_SOCKET (and WATCHDOG_USEC) while it lives. A thread of its own
// reads it all the time, as systemd does: the host's notifications block while the
// socket's queue is full.
class NotifySocket {
public:
    struct Message {
        Clock::time_point when;
        std::string text;
    };

    explicit NotifySocket(long watchdogUsec) {
        char folder[] = "/tmp/qxmp-notify-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return;
        dir_ = folder;
        path_ = dir_ + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "bind";
        timeval timeout{0, 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        ::setenv("WATCHDOG_USEC", std::to_string(watchdogUsec).c_str(), 1);
        reader_ = std::thread([this] {
            while (!stop_.load()) {
                char buffer[4096];
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> guard(mutex_);
                messages_.push_back({Clock::now(), std::string(buffer, n)});
            }
        });
    }
    ~NotifySocket() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        if (fd_ >= 0) ::close(fd_);
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> guard(mutex_);
        return messages_;
    }
    // Waits until a message contains `text`.
    bool WaitFor(const std::string& text, milliseconds timeout = kStartWait) {
        return WaitUntil(
            [&] {
                for (const Message& m : Messages())
                    if (m.text.find(text) != std::string::npos) return true;
                return false;
            },
            timeout);
    }
    std::size_t Count(const std::string& text) {
        std::size_t n = 0;
        for (const Message& m : Messages())
            if (m.text == text) ++n;
        return n;
    }

private:
    std::string dir_, path_;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Message> messages_;  // under mutex_
};

const std::string kDemo = SourcePath("scenarios/demo.json");

TEST(Service, NotifiesReadyAndStatusAndFeedsTheWatchdogUntilItStops) {
    NotifySocket manager(400000);  // a 400 ms watchdog: a keep-alive every 200 ms
    Host host(kDemo, {"--no-announce"});
    ASSERT_TRUE(host.Up()) << host.Log();
    ASSERT_TRUE(manager.WaitFor("READY=1"));
    EXPECT_TRUE(manager.WaitFor("READY=1\nSTATUS=0 sessions; "));
    // The status follows the board link and names the listening address.
    ASSERT_TRUE(manager.WaitFor("board link up (192.168.1.50); listening on " + host.Address()));
    EXPECT_TRUE(WaitUntil([&] { return manager.Count("WATCHDOG=1") >= 3; }, kStartWait));
    host.process->Signal(SIGTERM);
    ASSERT_TRUE(manager.WaitFor("STOPPING=1"));
    ASSERT_TRUE(host.process->WaitExit(kExitWait));
    EXPECT_EQ(host.process->ExitCode(), 0);
}

TEST(Service, AStalledAcceptLoopGetsNoKeepAliveUntilItAnswersAgain) {
    NotifySocket manager(400000);
    ::setenv("QXMP_TEST_STALL", "300:5000", 1);  // the test seam of simulated runs
    Host host(kDemo, {"--no-announce"});
    ::unsetenv("QXMP_TEST_STALL");
    ASSERT_TRUE(host.Up()) << host.Log();
    ASSERT_TRUE(host.process->WaitStderrContains(
        "withholding systemd's watchdog keep-alive: the accept loop has not gone round",
        milliseconds(10000)))
        << host.Log();
    ASSERT_TRUE(host.process->WaitStderrContains("the host answers again", milliseconds(10000)))
        << host.Log();
    ASSERT_TRUE(
        WaitUntil([&] { return manager.Messages().back().text == "WATCHDOG=1"; }, kStartWait));
    // Keep-alives before and after, and a pause between them as long as the stall less the
    // loop's 3 s of grace.
    std::vector<Clock::time_point> keepAlives;
    for (const auto& m : manager.Messages())
        if (m.text == "WATCHDOG=1") keepAlives.push_back(m.when);
    ASSERT_GE(keepAlives.size(), 2u);
    milliseconds longest{0};
    for (std::size_t i = 1; i < keepAlives.size(); ++i)
        longest = std::max(
            longest, std::chrono::duration_cast<milliseconds>(keepAlives[i] - keepAlives[i - 1]));
    EXPECT_GE(longest.count(), 1500) << host.Log();
    EXPECT_GT(keepAlives.back(), keepAlives.front() + longest);
}

// GET of a path on 127.0.0.1:port: the whole answer, empty when there was none.
std::string HttpGet(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, n);
        }
    }
    ::close(fd);
    return answer;
}

// The value of the sample `name` (with its labels) in a metrics text; -1 when absent.
double Sample(const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

TEST(Service, MetricsShowWhatTheHostDid) {
    Host host(kDemo,
              {"--no-announce", "--metrics", "127.0.0.1:0", "--log-burst", "1", "--log-rate", "1"});
    ASSERT_TRUE(host.Up()) << host.Log();
    std::string port;
    ASSERT_TRUE(host.process->WaitStdoutLine(
        std::regex("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics"), port, kStartWait));
    // One session with four network-information requests: more frame-log lines than its
    // burst of one lets through.
    auto client = Client(host.Address(), {"netinfo", "netinfo", "netinfo", "netinfo"});
    ASSERT_TRUE(client->WaitExit(kExitWait));
    ASSERT_EQ(client->ExitCode(), 0) << client->Stderr();
    std::string text;
    ASSERT_TRUE(WaitUntil(
        [&] {
            text = HttpGet(std::atoi(port.c_str()), "/metrics");
            return Sample(text, "qxmp_sessions") == 0;
        },
        kStartWait))
        << text;
    EXPECT_EQ(Sample(text, "qxmp_sessions_started_total"), 1) << text;
    EXPECT_EQ(Sample(text, "qxmp_frames_sent_total{type=\"1\"}"), 1) << text;
    EXPECT_EQ(Sample(text, "qxmp_frames_sent_total{type=\"852\"}"), 4) << text;
    EXPECT_GT(Sample(text, "qxmp_received_bytes_total"), 0) << text;
    EXPECT_GT(Sample(text, "qxmp_sent_bytes_total"), 0) << text;
    EXPECT_GT(Sample(text, "qxmp_log_lines_suppressed_total"), 0) << text;
    EXPECT_EQ(Sample(text, "qxmp_log_lines_dropped_total"), 0) << text;
    EXPECT_EQ(Sample(text, "qxmp_board_link_state{state=\"up\"}"), 1) << text;
    EXPECT_NE(HttpGet(std::atoi(port.c_str()), "/").find(" 404 "), std::string::npos);
}

class Reload : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qxmp-reload-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path = name;
    }
    void TearDown() override { std::remove(path.c_str()); }
    void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

    std::string path;
};

TEST_F(Reload, AppliesTheNewLimitAndLeavesWhatTakesARestart) {
    Write("max-sessions = 8\nname = Lobby\n");
    Host host(kDemo, {"--config", path, "--no-announce"});
    ASSERT_TRUE(host.Up()) << host.Log();
    Write("max-sessions = 1\nname = Hall\n");
    host.process->Signal(SIGHUP);
    ASSERT_TRUE(
        host.process->WaitStderrContains("reloaded the configuration: max-sessions 1,", kStartWait))
        << host.Log();
    EXPECT_TRUE(host.process->WaitStderrContains(
        "reload: the name changed to Hall: it takes a restart", kStartWait));

    // One session holds the only place; the next connection is closed at once.
    auto holder = Client(host.Address(), {"sleep", "20000"});
    ASSERT_TRUE(host.process->WaitStderrContains("session 1 from 127.0.0.1 started", kStartWait));
    auto second = Client(host.Address(), {"--timeout", "3000", "handshake"});
    ASSERT_TRUE(second->WaitExit(kExitWait));
    EXPECT_NE(second->ExitCode(), 0);
    EXPECT_TRUE(host.process->WaitStderrContains("session limit of 1 reached", kStartWait))
        << host.Log();
    // The handshake still carries the name the host started with.
    holder.reset();
    auto third = Client(host.Address(), {"handshake"});
    ASSERT_TRUE(third->WaitExit(kExitWait));
    EXPECT_NE(third->Stdout().find("handshake request: Lobby "), std::string::npos)
        << third->Stdout() << third->Stderr();
}

TEST_F(Reload, ABadFileKeepsTheRunningConfiguration) {
    Write("max-sessions = 1\n");
    Host host(kDemo, {"--config", path, "--no-announce"});
    ASSERT_TRUE(host.Up()) << host.Log();
    Write("max-sessions = 1\nmax-sessions = lots\n");
    host.process->Signal(SIGHUP);
    ASSERT_TRUE(host.process->WaitStderrContains(
        path + ":2: --max-sessions wants a positive number; the running configuration stays",
        kStartWait))
        << host.Log();
    Write("log-rate = fast\n");  // the log's options as the others
    host.process->Signal(SIGHUP);
    ASSERT_TRUE(host.process->WaitStderrContains(
        path + ":1: --log-rate wants a number from 0 to 1000000; the running configuration stays",
        kStartWait))
        << host.Log();
    std::remove(path.c_str());  // a file that has gone: the same
    host.process->Signal(SIGHUP);
    ASSERT_TRUE(host.process->WaitStderrContains("the running configuration stays", kStartWait, 3))
        << host.Log();
    EXPECT_TRUE(host.process->Running());
    auto holder = Client(host.Address(), {"sleep", "20000"});
    ASSERT_TRUE(host.process->WaitStderrContains("session 1 from 127.0.0.1 started", kStartWait));
    auto second = Client(host.Address(), {"--timeout", "3000", "handshake"});
    ASSERT_TRUE(second->WaitExit(kExitWait));
    EXPECT_NE(second->ExitCode(), 0);  // the limit of 1 from the start still holds
}

}  // namespace
}  // namespace e2e
