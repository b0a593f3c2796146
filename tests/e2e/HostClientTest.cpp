// The whole system end to end: real qxmp-host processes on the simulated display of a
// scenario file, real qxmp-client processes talking to them over loopback TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QXMediaPlayServiceVersion.h"
#include "e2e/E2eSupport.h"

namespace e2e {
namespace {

// Runs the host, the client and the C example app as child processes and judges them by exit code,
// standard output and log text. A Host is checked with Up() before its Address() is handed to a
// client, since a host that did not start has port 0. WaitExit comes before ExitCode(), because
// the code is recorded when the child is reaped and reads -1 until then. A running host's log is
// polled with WaitStderrContains, as a line may land there after the client has already gone.
// FakeHost takes the host's place where a test needs a silent peer, a wrong protocol or a port
// nobody listens on.
const std::string kBoardJson = R"({"type":-1,"ip":"192.168.1.50","name":"BoardNet"})";
const std::string kWiredJson = R"({"type":0,"ip":"192.168.1.10")";

// Counts line ends, so text after the last newline does not count: "a\nb" gives 1. An expected
// count of 1 therefore also needs the line to be terminated.
int LineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string Demo() {
    return SourcePath("scenarios/demo.json");
}

// Uses the same steady clock as Host::ListeningSince(), so a change of the wall clock does not
// disturb the limits checked against it.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// A loopback listener played by the test, for the client's failure paths.
class FakeHost {
public:
    // Binds port 0, left so by the zeroed address, which lets the kernel pick a free port;
    // getsockname then reads it back. If a step fails, port_ stays 0. From listen() on the kernel
    // completes connections itself, so a client can connect before Accept() is called.
    FakeHost() {
        // Close-on-exec keeps the spawned programs from inheriting the listener. An inherited copy
        // would hold the port open after the destructor, and the tests that need a dead port would
        // find it alive.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname takes the buffer's size in this variable and writes the address's length
        // back to it, so it cannot be a constant.
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    // Closing the listener is what turns its address into one that refuses connections. Tests copy
    // Address() first and let the object go out of scope before they use it.
    ~FakeHost() {
        if (peer_ >= 0) ::close(peer_);
        if (fd_ >= 0) ::close(fd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits with poll first, because accept on this blocking socket would hang the test if the
    // client did not come. False means a timeout or a failed accept. The connection is kept in
    // peer_ for Write() and closed by the destructor.
    bool Accept(milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        peer_ = ::accept(fd_, nullptr, nullptr);
        return peer_ >= 0;
    }
    // Needs a successful Accept() first; with peer_ still -1 the send fails and the result is
    // false. MSG_NOSIGNAL turns a connection the client has closed into an error instead of a
    // SIGPIPE that would kill the test program. A partial send counts as failure too.
    bool Write(const std::string& bytes) {
        return ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    // -1 marks a descriptor that is not open, here and in peer_, so the destructor closes just
    // what was opened.
    int fd_ = -1;
    int peer_ = -1;
    int port_ = 0;
};

// Compares the complete JSON line, so the order of the fields and of the networks is part of what
// is checked. The echo id 5 and text "e2e" given on the command line must come back in the answer.
TEST(HostClientTest, HandshakeAndNetworkInformationWithTheBoardRecord) {
    Host host(Demo());
    ASSERT_TRUE(host.Up()) << host.Log();
    // The board's facts reach the session's picture after the MCU's request chain and the
    // next 1500 ms refresh; await-board asks until then.
    auto client = Client(host.Address(), {"--json", "--echo-id", "5", "--echo-text", "e2e",
                                          "--client-version", "2.1.0.7", "await-board", "12000"});
    ASSERT_TRUE(client->WaitExit(kExitWait));
    ASSERT_EQ(client->ExitCode(), 0) << client->Stderr() << host.Log();
    // The wired adapter whose MAC the board lists is replaced by the board's record; the
    // wireless adapter stays. With --json, standard output is the JSON line alone.
    EXPECT_EQ(
        client->Stdout(),
        R"({"result":1,"resultText":"get network info success","echoId":5,"echoText":"e2e","networks":[)" +
            kBoardJson + R"(,{"type":1,"ip":"10.0.0.23","name":"OfficeWiFi"}]})" + "\n");
    // With --json the handshake line goes to standard error, which is what lets the check above
    // demand that standard output holds nothing else.
    EXPECT_NE(client->Stderr().find("handshake request: qxmp-host " QXMPS_VERSION),
              std::string::npos)
        << client->Stderr();
    // The text, spelling included, has to match the host's log line exactly. The version behind
    // the colon is the one passed with --client-version, which shows that the client's handshake
    // reply was read by the host.
    EXPECT_TRUE(host.process->WaitStderrContains("handshark success:2.1.0.7", kStartWait))
        << host.Log();
}

// Once the board has answered, every reply carries the board record: a new client's very
// first one, each of a steady client's replies, and the first reply of each of the clients
// that connect and leave every 200 ms meanwhile (each of those ends a session, and with it
// the library's netcom service, which the next refresh makes anew).
TEST(HostClientTest, EveryReplyCarriesTheBoardRecordOnceTheBoardHasAnswered) {
    Host host(Demo());
    ASSERT_TRUE(host.Up()) << host.Log();
    // Sets up the precondition: replies given before the board has answered may lack its record,
    // and the checks below allow no such reply.
    auto first = Client(host.Address(), {"--json", "await-board", "12000"});
    ASSERT_TRUE(first->WaitExit(kExitWait));
    ASSERT_EQ(first->ExitCode(), 0) << first->Stderr() << host.Log();

    auto fresh = Client(host.Address(), {"--json", "netinfo"});
    ASSERT_TRUE(fresh->WaitExit(kExitWait));
    ASSERT_EQ(fresh->ExitCode(), 0) << fresh->Stderr();
    EXPECT_NE(fresh->Stdout().find(kBoardJson), std::string::npos) << fresh->Stdout();

    constexpr int kSteadyReplies = 15;
    // One client process on one connection asks 15 times with a pause of 200 ms after each
    // request, so it runs for at least 3000 ms, as long as the loop that starts the short-lived
    // clients.
    std::vector<std::string> steadyArgs = {"--json"};
    for (int i = 0; i < kSteadyReplies; ++i) {
        steadyArgs.insert(steadyArgs.end(), {"netinfo", "sleep", "200"});
    }
    auto steady = Client(host.Address(), steadyArgs);
    // Keeps the clients until they are checked: destroying a Process kills a child that is still
    // running and deletes its output files.
    std::vector<std::unique_ptr<Process>> churn;
    // 15 * 200 = 3000 ms. Each round sleeps at least 200 ms, so at most 15 clients are started; a
    // slow machine starts fewer, hence the lower demand of 10 further down.
    const auto end = Clock::now() + milliseconds(kSteadyReplies * 200);
    while (Clock::now() < end) {
        churn.push_back(Client(host.Address(), {"--json", "netinfo"}));
        std::this_thread::sleep_for(milliseconds(200));
    }
    ASSERT_TRUE(steady->WaitExit(kExitWait));
    ASSERT_EQ(steady->ExitCode(), 0) << steady->Stderr();
    int replies = 0;
    // The client has exited, so its file is complete and one call returns all its lines. Lines
    // without "networks" are no answers and are skipped.
    for (const std::string& line : steady->NewStdoutLines()) {
        if (line.find("\"networks\"") == std::string::npos) continue;
        ++replies;
        EXPECT_NE(line.find(kBoardJson), std::string::npos)
            << "steady reply " << replies << ": " << line;
    }
    // Without this count, a client that printed no answers would pass the loop above with nothing
    // checked.
    EXPECT_EQ(replies, kSteadyReplies);
    ASSERT_GE(churn.size(), 10u);
    for (std::size_t i = 0; i < churn.size(); ++i) {
        // The clients were left running side by side, and the last may still be busy, so each is
        // waited for before its code and output are read.
        ASSERT_TRUE(churn[i]->WaitExit(kExitWait));
        ASSERT_EQ(churn[i]->ExitCode(), 0) << churn[i]->Stderr();
        EXPECT_NE(churn[i]->Stdout().find(kBoardJson), std::string::npos)
            << "client " << i << ": " << churn[i]->Stdout();
    }
}

// The host's name is its operator's text: a terminal escape in it reaches the client's
// output escaped, as text and as JSON; with --json every command's output is one JSON
// object a line.
TEST(HostClientTest, HostTextsAreEscapedAndJsonCoversEveryCommand) {
    // The compiler ends the hex escape at '[', which is no hex digit, so the name holds the single
    // byte 0x1b followed by "[31mlay".
    Host host(Demo(), {"--name", "Disp\x1b[31mlay"});
    ASSERT_TRUE(host.Up()) << host.Log();
    auto text = Client(host.Address(), {"handshake"});
    ASSERT_TRUE(text->WaitExit(kExitWait));
    ASSERT_EQ(text->ExitCode(), 0) << text->Stderr();
    // The doubled backslash stands for one in the output: the client prints the four characters
    // \x1b instead of the byte. The version is written out here, so a new one means editing this
    // line and the JSON below.
    EXPECT_EQ(text->Stdout(), "handshake request: Disp\\x1b[31mlay 0.1.0\n");

    // Five lines are expected: the handshake, message 851 sent, its answer 852, message 834 sent,
    // and the notice 833 that watch catches within its 300 ms. The steps run in the order of the
    // arguments, so the lines can be checked by index.
    auto json =
        Client(host.Address(), {"--json", "--echo-id", "3", "handshake", "send", "851", "expect",
                                "852", "send", "834", "watch", "--duration", "300"});
    ASSERT_TRUE(json->WaitExit(kExitWait));
    ASSERT_EQ(json->ExitCode(), 0) << json->Stderr();
    std::vector<std::string> lines;
    std::istringstream out(json->Stdout());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // Has to stop the test on failure, since the checks below index lines[0] to lines[4].
    ASSERT_EQ(lines.size(), 5u) << json->Stdout();
    EXPECT_EQ(lines[0],
              R"({"handshake":{"serverName":"Disp\u001b[31mlay","serverVersion":"0.1.0"}})");
    // rfind with position 0 tries the start of the string alone, so a result of 0 means "begins
    // with". Fields after the prefix are left open.
    EXPECT_EQ(lines[1].rfind(R"({"sent":{"class":"JMSessionMessage","type":851,"echoId":3,)", 0),
              0u)
        << lines[1];
    EXPECT_EQ(
        lines[2].rfind(R"({"received":{"class":"MirrorResponseMessage","type":852,"echoId":3,)", 0),
        0u)
        << lines[2];
    EXPECT_EQ(lines[3].rfind(R"({"sent":{"class":"JMSessionMessage","type":834,)", 0), 0u)
        << lines[3];
    // The AirPlay server's notice, caught by watch.
    EXPECT_EQ(
        lines[4].rfind(R"({"received":{"class":"AirplayStatusMessage","type":833,"echoId":3,)", 0),
        0u)
        << lines[4];
    // Looks inside the line because the fields between the echo id and the status are not part of
    // the check.
    EXPECT_NE(lines[4].find(R"("status":0,"detail":"airplay stopped")"), std::string::npos)
        << lines[4];
}

// The C example app (examples/netinfo-c) on the client library's C interface.
TEST(HostClientTest, CExampleAppPrintsTheNetworkAnswer) {
    Host host(Demo());
    ASSERT_TRUE(host.Up()) << host.Log();
    // Waits for the board with a separate client, because the example app is given just an address
    // and its expected output already includes the board. The record outlives this client's
    // session, so the app's own connection sees it.
    auto board = Client(host.Address(), {"--quiet", "await-board", "12000"});
    ASSERT_TRUE(board->WaitExit(kExitWait));
    ASSERT_EQ(board->ExitCode(), 0) << board->Stderr();
    Process app({QXMP_NETINFO_BIN, host.Address()});
    ASSERT_TRUE(app.WaitExit(kExitWait));
    ASSERT_EQ(app.ExitCode(), 0) << app.Stderr();
    // Whole-output comparison, in contrast to the prefix checks on errors below. The host's
    // version is written out, so it changes together with the host's.
    EXPECT_EQ(app.Stdout(),
              "host: qxmp-host 0.1.0\n"
              "result: 1 (get network info success)\n"
              "-1 board 192.168.1.50 BoardNet\n"
              "1 wireless 10.0.0.23 OfficeWiFi\n");
    struct Case {
        std::string target;
        int code;
    };
    // Holds the address of a listener that is closed at the end of the inner block, so a
    // connection to it is refused when the app tries.
    std::string gone;
    {
        FakeHost free;
        gone = free.Address();
    }
    // Two failures with different codes: port 99999 is above 65535, so the address itself is wrong
    // and the code is 1; the closed port is a valid address that cannot be reached, and the code
    // is 2.
    for (const Case& c : {Case{"127.0.0.1:99999", 1}, Case{gone, 2}}) {
        Process bad({QXMP_NETINFO_BIN, c.target, "500"});
        ASSERT_TRUE(bad.WaitExit(kExitWait));
        EXPECT_EQ(bad.ExitCode(), c.code) << c.target << ": " << bad.Stderr();
        EXPECT_EQ(bad.Stderr().rfind("qxmp-netinfo: ", 0), 0u) << bad.Stderr();
    }
}

TEST(HostClientTest, DemoFlowPrintsTheTableAndStopsCleanly) {
    Host host(Demo());
    ASSERT_TRUE(host.Up()) << host.Log();
    auto client = Client(host.Address(), {"await-board", "12000"});
    ASSERT_TRUE(client->WaitExit(kExitWait));
    ASSERT_EQ(client->ExitCode(), 0) << client->Stderr() << host.Log();
    // The columns are compared with their padding, so a change in the table's widths fails here
    // even when the values are right.
    EXPECT_EQ(client->Stdout(), "handshake request: qxmp-host " QXMPS_VERSION
                                "\n"
                                "result: 1 (get network info success)\n"
                                "TYPE  KIND      ADDRESS          NAME\n"
                                "-1    board     192.168.1.50     BoardNet\n"
                                "1     wireless  10.0.0.23        OfficeWiFi\n");
    host.process->Signal(SIGTERM);
    ASSERT_TRUE(host.process->WaitExit(kExitWait)) << host.Log();
    // 0 shows that the host handled the signal. Had SIGTERM (15) killed it, ExitCode() would give
    // 128 + 15 = 143.
    EXPECT_EQ(host.process->ExitCode(), 0) << host.Log();
    // Log() returns the last 6000 characters of standard error, which is enough for a line written
    // at shutdown.
    EXPECT_NE(host.Log().find("stopped"), std::string::npos);
}

TEST(HostClientTest, ClientThatNeverAnswersTheHandshakeIsDroppedAfter3s) {
    Host host(Demo());
    ASSERT_TRUE(host.Up()) << host.Log();
    // The client connects and stays but withholds its handshake reply, so the host's timeout is
    // what ends the run.
    auto client = Client(host.Address(), {"--no-handshake-reply", "watch"});
    ASSERT_TRUE(client->WaitExit(kExitWait)) << host.Log();
    EXPECT_EQ(client->ExitCode(), 6) << client->Stderr();
    std::smatch m;
    const std::string err = client->Stderr();
    // The duration is taken from the client's own message, which leaves out the time the process
    // needed to start. The match must succeed before m[1] is read.
    ASSERT_TRUE(
        std::regex_search(err, m, std::regex("the host closed the connection after ([0-9]+) ms")))
        << err;
    const long long ms = std::stoll(m[1].str());
    EXPECT_GE(ms, 2900);  // counted from the request's arrival, a moment after the host's send time
    EXPECT_LE(ms, 4500);
    // Measured from the spawn to the reaped exit, so it includes start-up and can hold the full
    // 3000 ms, where the client's own count above needs 100 ms of slack.
    EXPECT_GE(client->RanMs(), 3000);
    EXPECT_TRUE(host.process->WaitStderrContains("hand shark timeout", kStartWait)) << host.Log();
    EXPECT_TRUE(host.process->WaitStderrContains("ends: the session is to end", kStartWait))
        << host.Log();
}

// The host ends the session on the app's exit notice (OnSessionExit): the request after it
// is ignored and the connection closes, so no reply ever comes.
TEST(HostClientTest, ExitAppThenNetinfoGetsNoReply) {
    Host host(Demo());
    ASSERT_TRUE(host.Up()) << host.Log();
    auto client = Client(host.Address(), {"exit-app", "netinfo"});
    ASSERT_TRUE(client->WaitExit(kExitWait));
    // 6 is the client's code for a connection closed by the host; a reply that merely timed out
    // would give 4.
    EXPECT_EQ(client->ExitCode(), 6) << client->Stderr();
    EXPECT_NE(client->Stderr().find("qxmp-client: the host closed the connection"),
              std::string::npos)
        << client->Stderr();
    EXPECT_EQ(client->Stdout().find("result:"), std::string::npos) << client->Stdout();
    EXPECT_TRUE(host.process->WaitStderrContains("OnSessionExit", kStartWait)) << host.Log();
    // Looks at the host's side as well: no 852 was sent, so the missing answer is not just one the
    // client failed to print.
    EXPECT_EQ(Process::Count(host.process->Stderr(), "Send <127.0.0.1>(852)"), 0u) << host.Log();

    // The host goes on serving others.
    auto next = Client(host.Address(), {"netinfo"});
    ASSERT_TRUE(next->WaitExit(kExitWait));
    EXPECT_EQ(next->ExitCode(), 0) << next->Stderr();
}

TEST(HostClientTest, UnpluggedMcuLeavesTheReplyAndReplugBringsItBack) {
    Host host(SourcePath("tests/e2e/unplug-replug-short.json"));
    ASSERT_TRUE(host.Up()) << host.Log();
    // The scenario's events count from about the moment the host listens, so every time below is
    // taken relative to it and not to the client's start.
    const auto t0 = host.ListeningSince();
    // These repeat the times in the scenario file and have to change with it. The last check of
    // the test confirms the 5000 ms from the host's log.
    constexpr long long kUnplugMs = 5000, kReplugMs = 10000;
    constexpr long long kFewSeconds = 6000;  // chain, 2000 ms arrival wait, 1500 ms refresh, margin

    std::vector<std::string> args = {"--json", "--timeout", "5000"};
    // 120 rounds with a 200 ms pause keep the client asking for at least 24 s, longer than the 20
    // s the test watches, so it does not run out of requests before the replug.
    for (int i = 0; i < 120; ++i) {
        args.push_back("netinfo");
        args.push_back("sleep");
        args.push_back("200");
    }
    auto client = Client(host.Address(), args);

    // Each reply line, stamped when read.
    enum class Phase { BeforeUnplug, Unplugged, Replugged } phase = Phase::BeforeUnplug;
    // Milliseconds since t0, with -1 for "not seen yet".
    long long goneAt = -1, backAt = -1, firstBoardAt = -1;
    std::string unpluggedLine;
    // The lambda runs again and again until it returns true. The phase and the times live outside
    // it, so they carry over from one poll to the next, and NewStdoutLines() hands out each line
    // once.
    const bool done = WaitUntil(
        [&] {
            for (const std::string& line : client->NewStdoutLines()) {
                const bool board = line.find(kBoardJson) != std::string::npos;
                // The moment of reading, not of arrival, so it can be slightly late. Late stamps
                // make the upper limits below stricter, not looser.
                const long long at = MsSince(t0);
                if (board && firstBoardAt < 0) firstBoardAt = at;
                // Replies before the board's chain and first refresh lack it too: only a
                // reply near the unplug or later counts as the board gone.
                if (phase == Phase::BeforeUnplug && !board && at >= kUnplugMs - 500) {
                    // The threshold is 5000 - 500 = 4500 ms: a reply without the board at 1200 ms
                    // is passed over, one at 5600 ms sets goneAt to 5600 and is kept for the check
                    // of the wired adapter.
                    phase = Phase::Unplugged, goneAt = at, unpluggedLine = line;
                } else if (phase == Phase::Unplugged && board) {
                    // Reached just from Unplugged, so a reply with the board counts as its return
                    // after at least one reply has lacked it.
                    phase = Phase::Replugged, backAt = at;
                }
            }
            // A client that has exited cannot print more, so waiting ends at once instead of using
            // up the full time.
            return phase == Phase::Replugged || !client->Running();
        },
        milliseconds(kReplugMs + kFewSeconds + 4000));
    ASSERT_TRUE(done);
    // The wait also succeeds when the client exits early, so the phase has to be checked
    // separately; the later limits make sense only once both changes were seen.
    ASSERT_EQ(phase, Phase::Replugged) << "client exit " << client->ExitCode() << ": "
                                       << client->Stderr() << "\nhost: " << host.Log();
    // Guards the next line, which -1 for "not seen" would otherwise satisfy.
    EXPECT_GE(firstBoardAt, 0);
    EXPECT_LT(firstBoardAt, kUnplugMs);  // the board was listed before it went away
    EXPECT_LE(goneAt, kUnplugMs + kFewSeconds);
    // The board must not return before the replug at 10000 ms; an earlier reply with it would mean
    // the unplug had not lasted.
    EXPECT_GE(backAt, kReplugMs);
    EXPECT_LE(backAt, kReplugMs + kFewSeconds);
    // Without the board, the wired adapter is listed as itself again.
    EXPECT_NE(unpluggedLine.find(kWiredJson), std::string::npos) << unpluggedLine;
    EXPECT_TRUE(host.process->WaitStderrContains("scenario: unplug-mcu at 5000 ms", kStartWait));
}

TEST(HostClientTest, SigtermStopsTheHostWithSessionsOpen) {
    Host host(Demo());
    ASSERT_TRUE(host.Up()) << host.Log();
    auto a = Client(host.Address(), {"watch"});
    auto b = Client(host.Address(), {"watch"});
    // Waits for the text twice, once per client. Signalling earlier could catch a session not yet
    // open, and the log would not report 2 sessions.
    ASSERT_TRUE(host.process->WaitStderrContains("handshark success", kStartWait, 2)) << host.Log();

    const auto signalled = Clock::now();
    host.process->Signal(SIGTERM);
    ASSERT_TRUE(host.process->WaitExit(kExitWait)) << host.Log();
    EXPECT_EQ(host.process->ExitCode(), 0) << host.Log();
    // Stricter than the 15 s WaitExit allows: open sessions must not hold up the stop.
    EXPECT_LT(MsSince(signalled), 5000);
    const std::string log = host.process->Stderr();
    EXPECT_NE(log.find("shutting down: stopping 2 session(s)"), std::string::npos) << host.Log();
    EXPECT_NE(log.find("server destroyed"), std::string::npos) << host.Log();  // AirPlay released
    // Both clients see the connection closed by the host, so they leave by themselves with 6 and
    // need no signal from the test.
    for (auto* c : {a.get(), b.get()}) {
        ASSERT_TRUE(c->WaitExit(kExitWait));
        EXPECT_EQ(c->ExitCode(), 6) << c->Stderr();
    }
}

TEST(HostClientTest, SigintStopsTheHostToo) {
    Host host(Demo());
    ASSERT_TRUE(host.Up()) << host.Log();
    host.process->Signal(SIGINT);
    ASSERT_TRUE(host.process->WaitExit(kExitWait)) << host.Log();
    // A host killed by SIGINT (2) would give 128 + 2 = 130.
    EXPECT_EQ(host.process->ExitCode(), 0) << host.Log();
}

TEST(HostClientTest, ConnectionOverTheSessionLimitIsClosedAtOnce) {
    Host host(Demo(), {"--max-sessions", "1"});
    ASSERT_TRUE(host.Up()) << host.Log();
    auto holder = Client(host.Address(), {"watch"});
    // The single place must be taken before the second client starts; otherwise that one could win
    // it and the holder would be refused.
    ASSERT_TRUE(host.process->WaitStderrContains("handshark success", kStartWait)) << host.Log();

    auto refused = Client(host.Address(), {"netinfo"});
    ASSERT_TRUE(refused->WaitExit(kExitWait));
    EXPECT_EQ(refused->ExitCode(), 6) << refused->Stderr();
    // The limit lies below the 3000 ms handshake timeout, so the two ways of losing the connection
    // cannot be confused.
    EXPECT_LT(refused->RanMs(), 2500);  // closed at once, not by a handshake timeout
    EXPECT_TRUE(host.process->WaitStderrContains(
        "session limit of 1 reached: closing the connection from 127.0.0.1", kStartWait))
        << host.Log();

    // Once the first client leaves, its place is free.
    holder->Signal(SIGINT);
    ASSERT_TRUE(holder->WaitExit(kExitWait));
    // Ctrl-C is the normal way to end watch, so an interrupted client reports success, not 130.
    EXPECT_EQ(holder->ExitCode(), 0) << holder->Stderr();
    // The client's exit comes before the host has finished its session. Connecting without this
    // wait could meet the limit again.
    ASSERT_TRUE(host.process->WaitStderrContains("session 1 ends", kStartWait)) << host.Log();
    auto next = Client(host.Address(), {"netinfo"});
    ASSERT_TRUE(next->WaitExit(kExitWait));
    EXPECT_EQ(next->ExitCode(), 0) << next->Stderr() << host.Log();
}

// The service's way of starting: options from a configuration file, the command line's
// winning. Were the file's address used, the host could not listen at all.
TEST(HostClientTest, ConfigurationFileOptionsApplyAndTheCommandLineWins) {
    // A writable array, because mkdtemp replaces the X characters in place; afterwards it holds
    // the folder's real name.
    char folder[] = "/tmp/qxmp-e2e-conf-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/qxmp-host.conf";
    {
        // The inner block closes the stream, which flushes the text to disk before the host is
        // started.
        std::ofstream conf(path);
        conf << "# as the package ships it, with two options set\n"
                "listen = 999.0.0.1:0\n"
                "name = from the file\n";
    }
    {
        Host host(Demo(), {"--config", path});
        ASSERT_TRUE(host.Up()) << host.Log();
        auto client = Client(host.Address(), {"handshake"});
        ASSERT_TRUE(client->WaitExit(kExitWait));
        EXPECT_EQ(client->ExitCode(), 0) << client->Stderr();
        EXPECT_EQ(client->Stdout(), "handshake request: from the file " QXMPS_VERSION "\n");
    }
    {
        std::ofstream conf(path);
        conf << "listen = 127.0.0.1:0\nlisten\t127.0.0.1:0\n";
    }
    Process bad({QXMP_HOST_BIN, "--config", path});
    ASSERT_TRUE(bad.WaitExit(kExitWait));
    EXPECT_EQ(bad.ExitCode(), 2);
    EXPECT_NE(
        bad.Stderr().find("qxmp-host: " + path + ":2: expected \"name = value\" or a flag's name"),
        std::string::npos)
        << bad.Stderr();
    // Every bad value of the file names its line; a name alone never takes the command
    // line's next argument as its value.
    struct Case {
        const char* text;
        std::vector<std::string> more;  // on the command line behind --config
        // Starts at the colon behind the path: the temporary folder's name is known at run time,
        // so the path is put in front when the text is compared.
        std::string message;
    } const cases[] = {
        {"name\n", {"--quiet"}, ":1: --name wants a text"},
        {"# limits\nmax-sessions = lots\n", {}, ":2: --max-sessions wants a positive number"},
        {"listen = 127.0.0.1\n", {}, ":1: --listen wants ADDR:PORT"},
        {"simulate =\n", {}, ":1: --simulate wants a scenario file"},
        {"quiet = yes\n", {}, ":1: --quiet takes no value"},
        {"verbose = 11\n", {}, ":1: --verbose wants a number from 0 to 10"},
        {"bogus = 1\n", {}, ":1: unknown argument --bogus"},
        {"log-burst = 0\n", {}, ":1: --log-burst wants a positive number"},
        {"log-rate = fast\n", {}, ":1: --log-rate wants a number from 0 to 1000000"},
        {"log-budget\n",
         {"--quiet"},
         ":1: --log-budget wants a number of bytes from 0 to 1073741824"},
        // The address is resolved once the options are read: the error still names its line.
        {"# where\nlisten = 999.0.0.1:0\n", {}, ":2: --listen: cannot resolve 999.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        {
            // Opening the stream truncates the file, so nothing from the previous case remains.
            std::ofstream conf(path);
            conf << c.text;
        }
        std::vector<std::string> argv = {QXMP_HOST_BIN, "--config", path};
        argv.insert(argv.end(), c.more.begin(), c.more.end());
        Process p(argv);
        ASSERT_TRUE(p.WaitExit(kExitWait));
        EXPECT_EQ(p.ExitCode(), 2);
        EXPECT_NE(p.Stderr().find("qxmp-host: " + path + c.message), std::string::npos)
            << p.Stderr();
    }
    // A FIFO is no configuration file: exit 2 at once, where reading would wait for a writer.
    std::remove(path.c_str());
    // mkfifo fails on a path that exists, so the ordinary file has to be removed first.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    Process fifo({QXMP_HOST_BIN, "--config", path});
    ASSERT_TRUE(fifo.WaitExit(kExitWait));
    EXPECT_EQ(fifo.ExitCode(), 2);
    EXPECT_NE(
        fifo.Stderr().find("qxmp-host: the configuration file " + path + " is not a regular file"),
        std::string::npos)
        << fifo.Stderr();
    // rmdir takes an empty folder, so the FIFO goes first.
    std::remove(path.c_str());
    ::rmdir(folder);
}

// Walks through the client's codes: 2 no connection, 3 no handshake request, 5 bytes that are no
// frames, 4 no expected reply, 1 wrong usage. Code 6, closed by the host, is covered by the tests
// above.
TEST(HostClientTest, ClientExitCodesForEachFailure) {
    {  // nobody listens: a port that was free a moment ago
        std::string address;
        {
            FakeHost gone;
            address = gone.Address();
        }
        auto c = Client(address, {"netinfo"});
        ASSERT_TRUE(c->WaitExit(kExitWait));
        EXPECT_EQ(c->ExitCode(), 2) << c->Stderr();
        EXPECT_NE(c->Stderr().find("qxmp-client: cannot connect to " + address), std::string::npos)
            << c->Stderr();
    }
    {  // a host that says nothing
        FakeHost silent;
        auto c = Client(silent.Address(), {"--timeout", "300", "netinfo"});
        // Confirms that the client did connect, so its failure comes from the silence and not from
        // the connection.
        ASSERT_TRUE(silent.Accept(kStartWait));
        ASSERT_TRUE(c->WaitExit(kExitWait));
        EXPECT_EQ(c->ExitCode(), 3) << c->Stderr();
        EXPECT_NE(c->Stderr().find("no handshake request from the host within 300 ms"),
                  std::string::npos)
            << c->Stderr();
    }
    {  // a host that speaks another protocol
        FakeHost http;
        auto c = Client(http.Address(), {"netinfo"});
        ASSERT_TRUE(http.Accept(kStartWait));
        // The message checked below shows the received bytes in hex and so begins with 48, the
        // letter 'H'.
        ASSERT_TRUE(http.Write("HTTP/1.1 200 OK\r\n\r\n"));
        ASSERT_TRUE(c->WaitExit(kExitWait));
        EXPECT_EQ(c->ExitCode(), 5) << c->Stderr();
        // One failure, one line: the codec's own log line stays out.
        EXPECT_EQ(c->Stderr().rfind("qxmp-client: the host sent bytes that are not frames: 48", 0),
                  0u)
            << c->Stderr();
        EXPECT_EQ(LineCount(c->Stderr()), 1) << c->Stderr();
    }
    {  // a reply that does not come
        Host host(Demo());
        ASSERT_TRUE(host.Up()) << host.Log();
        // A real host completes the handshake, so the 300 ms run out in the expect step and the
        // code is 4, not 3.
        auto c = Client(host.Address(), {"--timeout", "300", "expect", "999"});
        ASSERT_TRUE(c->WaitExit(kExitWait));
        EXPECT_EQ(c->ExitCode(), 4) << c->Stderr();
        EXPECT_NE(c->Stderr().find("no reply of type 999 within 300 ms"), std::string::npos)
            << c->Stderr();
    }
    for (const std::vector<std::string>& usage : {std::vector<std::string>{},
                                                  {"frobnicate"},
                                                  {"sleep", "soon"},
                                                  {"send", "x"},
                                                  {"--timeout", "-1", "netinfo"},
                                                  {"--timeout", "0", "netinfo"},
                                                  {"--client-version", "1.2.3", "netinfo"},
                                                  // an address with a bad port is no name
                                                  {"--connect", "127.0.0.1:99999", "netinfo"},
                                                  {"--connect", "127.0.0.1:", "netinfo"},
                                                  {"--connect", "[::1]", "netinfo"},
                                                  // an option is never taken as a value
                                                  {"--echo-text", "--quiet", "netinfo"},
                                                  {"netinfo", "--timeout"},
                                                  {"--json=yes", "netinfo"},
                                                  {"--frobnicate", "netinfo"}}) {
        // The address is well formed, and failing to connect would give 2, so code 1 shows the
        // arguments were refused first. Cases with their own --connect pass the option twice, and
        // the bad second address must still be caught.
        auto c = Client("127.0.0.1:1", usage);
        ASSERT_TRUE(c->WaitExit(kExitWait));
        EXPECT_EQ(c->ExitCode(), 1) << c->Stderr();
        EXPECT_EQ(c->Stderr().rfind("qxmp-client: ", 0), 0u) << c->Stderr();
        EXPECT_EQ(LineCount(c->Stderr()), 1) << c->Stderr();
    }
}

TEST(HostClientTest, HostRefusesBadArgumentsAndScenarios) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Several values sit just outside a limit: 1073741825 is one above the largest log budget, 0
    // is below the smallest count, and 70000 is above the highest port, 65535. "5x" checks that a
    // number with text behind it is not read as 5.
    const Case cases[] = {
        {{"--bogus"}, 2, "qxmp-host: unknown argument --bogus"},
        {{"--listen", "127.0.0.1"}, 2, "qxmp-host: --listen wants ADDR:PORT"},
        {{"--listen", "127.0.0.1:70000"}, 2, "qxmp-host: --listen wants ADDR:PORT"},
        {{"--max-sessions", "0"}, 2, "qxmp-host: --max-sessions wants a positive number"},
        {{"--max-sessions", "5x"}, 2, "qxmp-host: --max-sessions wants a positive number"},
        {{"--max-per-address", "0"}, 2, "qxmp-host: --max-per-address wants a positive number"},
        {{"--max-handshaking-per-address"},
         2,
         "qxmp-host: --max-handshaking-per-address wants a positive number"},
        {{"--simulate", ""}, 2, "qxmp-host: --simulate wants a scenario file"},
        {{"--name"}, 2, "qxmp-host: --name wants a text"},
        {{"--simulate", "/nonexistent.json"},
         2,
         "qxmp-host: cannot read the scenario file /nonexistent.json: No such file or directory"},
        {{"--listen", "999.0.0.1:0"}, 2, "qxmp-host: --listen: cannot resolve 999.0.0.1"},
        {{"--name", "--quiet"}, 2, "qxmp-host: --name wants a text"},
        {{"--log-burst", "0"}, 2, "qxmp-host: --log-burst wants a positive number"},
        {{"--log-rate", "-1"}, 2, "qxmp-host: --log-rate wants a number from 0 to 1000000"},
        {{"--log-budget", "1073741825"},
         2,
         "qxmp-host: --log-budget wants a number of bytes from 0 to 1073741824"},
        {{"--config", "/nonexistent.conf"},
         2,
         "qxmp-host: cannot read the configuration file /nonexistent.conf: No such file or "
         "directory"},
    };
    for (const Case& c : cases) {
        // Built by hand instead of through Host, which would add its own --listen and --simulate
        // and wait for a line that must not appear here.
        std::vector<std::string> argv = {QXMP_HOST_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.front());
        Process p(argv);
        ASSERT_TRUE(p.WaitExit(kExitWait));
        EXPECT_EQ(p.ExitCode(), c.code) << p.Stderr();
        EXPECT_NE(p.Stderr().find(c.message), std::string::npos) << p.Stderr();
        // A refused start must end before the host listens, even when the message and the code are
        // right.
        EXPECT_EQ(p.Stdout().find("listening on"), std::string::npos);
    }
    Process version({QXMP_HOST_BIN, "--version"});
    ASSERT_TRUE(version.WaitExit(kExitWait));
    EXPECT_EQ(version.ExitCode(), 0);
    EXPECT_EQ(version.Stdout(), "qxmp-host " QXMPS_VERSION "\n");
    // Help that was asked for is a success: code 0 and standard output, unlike the usage errors
    // above, which give 1 and write to standard error.
    Process help({QXMP_CLIENT_BIN, "--help"});
    ASSERT_TRUE(help.WaitExit(kExitWait));
    EXPECT_EQ(help.ExitCode(), 0);
    EXPECT_NE(help.Stdout().find("Exit codes:"), std::string::npos);
}

}  // namespace
}  // namespace e2e
