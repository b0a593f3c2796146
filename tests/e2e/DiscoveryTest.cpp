// Discovery end to end: real qxmp-host processes announce themselves through a real
// avahi-daemon, and qxmp-client (and avahi's own avahi-browse) find them from another
// machine, all on the private two-namespace network of MdnsSandbox.h. Needs root and the
// avahi and D-Bus daemons; skips with the reason where the namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "QXMediaPlayServiceVersion.h"
#include "e2e/E2eSupport.h"
#include "e2e/MdnsSandbox.h"

namespace e2e {
namespace {

constexpr milliseconds kFindWait{15000};

std::string RegexEscape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// One host as `qxmp-client --json discover` lists it, with the TXT records the host announces.
std::regex Listed(const std::string& name, const std::string& ip, int port) {
    return std::regex(R"(\{"name":")" + RegexEscape(name) + R"(","address":")" + RegexEscape(ip) +
                      R"(","port":)" + std::to_string(port) +
                      R"(,"interface":"[^"]*","txt":\["protocol=1","version=0\.1\.0"\]\})");
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network and mount namespaces";
        if (FindTool("avahi-daemon").empty() || FindTool("avahi-browse").empty())
            GTEST_SKIP() << "needs avahi-daemon and avahi-browse (scripts/setup-deps)";
        std::string why;
        if (!display_.Start(why) || !phone_.Start(why) || !display_.LinkTo(phone_, why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(phone_.StartAvahi()) << phone_.AvahiLog();
    }

    // qxmp-host in `side` on every interface and a free port (0 when it did not come up).
    std::unique_ptr<Process> StartHost(MdnsSide& side, std::vector<std::string> extra, int& port) {
        std::vector<std::string> argv = {QXMP_HOST_BIN, "--listen", "0.0.0.0:0", "--simulate",
                                         SourcePath("scenarios/demo.json")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto host = side.Spawn(argv);
        std::string text;
        port = host->WaitStdoutLine(std::regex("listening on 0\\.0\\.0\\.0:([0-9]+)"), text,
                                    kStartWait)
                   ? std::atoi(text.c_str())
                   : 0;
        return host;
    }

    // Runs `qxmp-client --json discover` on the phone until its listing satisfies `done`.
    bool DiscoverUntil(const std::function<bool(const std::string&)>& done, std::string& listing) {
        const auto deadline = Clock::now() + kFindWait;
        do {
            std::string out;
            RunToEnd(phone_.In({QXMP_CLIENT_BIN, "--json", "discover", "600"}), &out);
            listing = out;
            if (out.find("{\"hosts\":[") != std::string::npos && done(out)) return true;
        } while (Clock::now() < deadline);
        return false;
    }
    bool DiscoverListed(const std::vector<std::regex>& wanted, std::string& listing) {
        return DiscoverUntil(
            [&](const std::string& out) {
                for (const auto& w : wanted)
                    if (!std::regex_search(out, w)) return false;
                return true;
            },
            listing);
    }
    bool DiscoverGone(const std::string& name, std::string& listing) {
        return DiscoverUntil(
            [&](const std::string& out) {
                return out.find("\"name\":\"" + name + "\"") == std::string::npos;
            },
            listing);
    }

    MdnsSide display_{"qxdisplay", "qxd0", "10.77.0.1/24"};
    MdnsSide phone_{"qxphone", "qxp0", "10.77.0.2/24"};
};

TEST_F(DiscoveryTest, AnnouncedFoundConnectedByNameAndWithdrawnAtExit) {
    ASSERT_TRUE(display_.StartAvahi()) << display_.AvahiLog();
    int port = 0, hiddenPort = 0;
    auto host = StartHost(display_, {"--name", "Lobby display"}, port);
    auto hidden = StartHost(display_, {"--name", "Back office", "--no-announce"}, hiddenPort);
    ASSERT_GT(port, 0) << host->Log();
    ASSERT_GT(hiddenPort, 0) << hidden->Log();
    ASSERT_TRUE(host->WaitStderrContains("announced as 'Lobby display'", kStartWait))
        << host->Log();

    std::string listing;
    ASSERT_TRUE(DiscoverListed({Listed("Lobby display", display_.Ip(), port)}, listing)) << listing;
    EXPECT_EQ(listing.find("Back office"), std::string::npos) << listing;

    // avahi's own browser sees the same announcement.
    std::string browse;
    EXPECT_EQ(
        RunToEnd(phone_.In({FindTool("avahi-browse"), "-r", "-t", "-p", "_qxmp._tcp"}), &browse),
        0);
    EXPECT_NE(browse.find("=;qxp0;IPv4;Lobby\\032display;_qxmp._tcp;local;qxdisplay.local;" +
                          display_.Ip() + ";" + std::to_string(port) + ";"),
              std::string::npos)
        << browse;
    EXPECT_NE(browse.find("\"protocol=1\""), std::string::npos) << browse;
    EXPECT_NE(browse.find("\"version=" QXMPS_VERSION "\""), std::string::npos) << browse;

    // The table, and a connection by the instance name alone.
    std::string table;
    EXPECT_EQ(RunToEnd(phone_.In({QXMP_CLIENT_BIN, "discover", "600"}), &table), 0) << table;
    EXPECT_TRUE(std::regex_search(
        table, std::regex("Lobby display +" + RegexEscape(display_.Ip()) + " +" +
                          std::to_string(port) + " +protocol=1 version=0\\.1\\.0\n")))
        << table;
    std::string netinfo;
    EXPECT_EQ(
        RunToEnd(phone_.In({QXMP_CLIENT_BIN, "--connect", "Lobby display", "netinfo"}), &netinfo),
        0)
        << netinfo;
    EXPECT_NE(netinfo.find("result: 1 (get network info success)"), std::string::npos) << netinfo;
    // The same through the client library's C interface (the example app).
    std::string app;
    EXPECT_EQ(RunToEnd(phone_.In({QXMP_NETINFO_BIN, "Lobby display"}), &app), 0) << app;
    EXPECT_NE(app.find("result: 1 (get network info success)"), std::string::npos) << app;

    host->Signal(SIGTERM);
    ASSERT_TRUE(host->WaitExit(kExitWait));
    EXPECT_EQ(host->ExitCode(), 0) << host->Log();
    EXPECT_NE(host->Stderr().find("withdrew the announcement 'Lobby display'"), std::string::npos)
        << host->Log();
    // Without the goodbye the phone's responder would keep the records for their whole TTL.
    EXPECT_TRUE(DiscoverGone("Lobby display", listing)) << listing;
}

TEST_F(DiscoveryTest, TakenNameIsReplacedByTheAlternative) {
    int phonePort = 0, port = 0, thirdPort = 0;
    auto first = StartHost(phone_, {"--name", "Lobby display"}, phonePort);
    ASSERT_GT(phonePort, 0) << first->Log();
    ASSERT_TRUE(first->WaitStderrContains("announced as 'Lobby display'", kStartWait))
        << first->Log();
    ASSERT_TRUE(display_.StartAvahi()) << display_.AvahiLog();

    // Another machine holds the name: the display's responder finds out while probing.
    auto second = StartHost(display_, {"--name", "Lobby display"}, port);
    ASSERT_GT(port, 0) << second->Log();
    ASSERT_TRUE(second->WaitStderrContains("announced as 'Lobby display #2'", kStartWait))
        << second->Log();
    EXPECT_NE(second->Stderr().find("the name 'Lobby display' is taken on the local network: "
                                    "announcing as 'Lobby display #2'"),
              std::string::npos)
        << second->Log();

    // A third on the display meets the phone's name, then its neighbour's alternative.
    auto third = StartHost(display_, {"--name", "Lobby display"}, thirdPort);
    ASSERT_GT(thirdPort, 0) << third->Log();
    ASSERT_TRUE(third->WaitStderrContains("announced as 'Lobby display #3'", kStartWait))
        << third->Log();

    std::string listing;
    EXPECT_TRUE(DiscoverListed({Listed("Lobby display", phone_.Ip(), phonePort),
                                Listed("Lobby display #2", display_.Ip(), port),
                                Listed("Lobby display #3", display_.Ip(), thirdPort)},
                               listing))
        << listing;
}

TEST_F(DiscoveryTest, ServesWithoutTheResponderAndAnnouncesWhenItStartsAndRestarts) {
    int port = 0;
    auto host = StartHost(display_, {"--name", "Lobby display"}, port);
    ASSERT_GT(port, 0) << host->Log();
    ASSERT_TRUE(host->WaitStderrContains("avahi-daemon is not running", kStartWait)) << host->Log();
    std::string netinfo;
    EXPECT_EQ(RunToEnd(phone_.In({QXMP_CLIENT_BIN, "--connect",
                                  display_.Ip() + ":" + std::to_string(port), "netinfo"}),
                       &netinfo),
              0)
        << netinfo;

    // The client's side of the same: no responder to ask, and a name nobody announces.
    std::string out;
    EXPECT_EQ(RunToEnd(display_.In({QXMP_CLIENT_BIN, "discover", "300"}), &out), 2) << out;
    EXPECT_NE(out.find("qxmp-client: cannot discover hosts: cannot reach avahi-daemon"),
              std::string::npos)
        << out;
    EXPECT_EQ(RunToEnd(phone_.In({QXMP_CLIENT_BIN, "--connect", "Nobody here", "--timeout", "300",
                                  "netinfo"}),
                       &out),
              2)
        << out;
    EXPECT_NE(out.find("qxmp-client: cannot find the host: no host named 'Nobody here' on the "
                       "local network within 300 ms"),
              std::string::npos)
        << out;

    ASSERT_TRUE(display_.StartAvahi()) << display_.AvahiLog();
    ASSERT_TRUE(host->WaitStderrContains("announced as 'Lobby display'", kStartWait))
        << host->Log();
    std::string listing;
    ASSERT_TRUE(DiscoverListed({Listed("Lobby display", display_.Ip(), port)}, listing)) << listing;

    // A restart of the responder: the announcement goes with it and comes back.
    ASSERT_TRUE(display_.StopAvahi());
    ASSERT_TRUE(host->WaitStderrContains("lost avahi-daemon", kStartWait)) << host->Log();
    ASSERT_TRUE(DiscoverGone("Lobby display", listing)) << listing;
    ASSERT_TRUE(display_.StartAvahi()) << display_.AvahiLog();
    ASSERT_TRUE(host->WaitStderrContains("announced as 'Lobby display'", kStartWait, 2))
        << host->Log();
    EXPECT_TRUE(DiscoverListed({Listed("Lobby display", display_.Ip(), port)}, listing)) << listing;

    // One warning for each stretch without the responder, not one per attempt.
    const std::string log = host->Stderr();
    EXPECT_EQ(Process::Count(log, "avahi-daemon is not running"), 1u) << log;
    EXPECT_EQ(Process::Count(log, "lost avahi-daemon"), 1u) << log;
}

}  // namespace
}  // namespace e2e
