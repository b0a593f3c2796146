// qxmp-host's log under pressure: a standard error that nobody reads while a client floods the
// log holds up no reply and no stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/E2eSupport.h"

namespace {

using namespace e2e;

// A raw connection that sends `frames` frames of type 851 with an empty body: each one is a
// frame the codec drops with a warning line.
void Flood(int port, int frames) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const unsigned char frame[12] = {0x4a, 0x4d, 0x53, 0x47, 0, 0, 0x03, 0x53, 0, 0, 0, 0};
    std::string bytes;
    for (int i = 0; i < frames; ++i) bytes.append(reinterpret_cast<const char*>(frame), 12);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Without limits the flood writes far more than the writer's queue holds, into a pipe that
// is never read: another client is still answered at once, and SIGTERM ends the host within
// 2 s.
TEST(HostUnderLogPressure, StalledStandardErrorDelaysNoReplyAndNoStop) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    Host host(SourcePath("scenarios/demo.json"), {"--log-rate", "0", "--log-budget", "0"},
              pipeFds[1]);
    ::close(pipeFds[1]);
    ASSERT_TRUE(host.Up());
    Flood(host.Port(), 100000);  // about 15 MB of log lines

    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        auto client = Client(host.Address(), {"--json", "netinfo"});
        ASSERT_TRUE(client->WaitExit(kExitWait));
        EXPECT_EQ(client->ExitCode(), 0) << client->Stderr();
        EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 3000);
    }

    const auto signalled = Clock::now();
    host.process->Signal(SIGTERM);
    ASSERT_TRUE(host.process->WaitExit(milliseconds(5000))) << "still running 5 s after SIGTERM";
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - signalled).count(), 2000);
    EXPECT_EQ(host.process->ExitCode(), 0);
    ::close(pipeFds[0]);
}

}  // namespace
