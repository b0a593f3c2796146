// The host's metrics and status line: the text format as Prometheus reads it, the systemd
// status line, and the HTTP endpoint (only GET and HEAD of /metrics, bounded connections)
// over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/AppsTestSupport.h"
#include "host/Metrics.h"
#include "host/ServiceNotifier.h"

namespace qxhost {
namespace {

// One set of figures shared by the rendering tests. The second refusal reason holds a quote, a
// backslash and a line feed so that label escaping gets exercised, and the two log line counters
// are left at their defaults, which UnknownFiguresAreLeftOut relies on.
HostMetrics Sample() {
    HostMetrics m;
    m.sessions = 2;
    m.sessionsStarted = 7;
    m.handshaking = 1;
    m.refusals = {{"host_full", 3}, {"odd\"reason\\\n", 1}};
    m.evictions = {{"idle", 4}};
    m.drops = {{"partial_frame", 5}};
    m.memoryInUse = 4096;
    m.memoryPeak = 8192;
    m.memoryBudget = 67108864;
    m.traffic.bytesIn = 1200;
    m.traffic.bytesOut = 3400;
    m.traffic.framesSent = {{1, 7}, {852, 12}};
    m.link.state = QXBoardLinkStatus::State::Up;
    m.link.address = "192.168.1.50";
    m.link.lastAnswerAgeMs = 1234;
    m.link.timeouts = {{"ip", 0}, {"mac", 2}};
    return m;
}

// Matches a whole line only: the line feed put in front lets the first line match too, and the one
// after it keeps "qxmp_sessions 2" from matching "qxmp_sessions 25".
bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, RenderEveryFamilyWithHelpTypeAndSamples) {
    const std::string text = RenderMetrics(Sample());
    for (const char* line : {
             "# TYPE qxmp_sessions gauge",
             "qxmp_sessions 2",
             "# TYPE qxmp_sessions_started_total counter",
             "qxmp_sessions_started_total 7",
             "qxmp_handshaking_sessions 1",
             "qxmp_refusals_total{reason=\"host_full\"} 3",
             "qxmp_evictions_total{reason=\"idle\"} 4",
             "qxmp_drops_total{reason=\"partial_frame\"} 5",
             "qxmp_memory_budget_used_bytes 4096",
             "qxmp_memory_budget_peak_bytes 8192",
             "qxmp_memory_budget_bytes 67108864",
             // Label values escaped as the text format wants.
             "qxmp_refusals_total{reason=\"odd\\\"reason\\\\\\n\"} 1",
             "qxmp_frames_sent_total{type=\"1\"} 7",
             "qxmp_frames_sent_total{type=\"852\"} 12",
             "qxmp_received_bytes_total 1200",
             "qxmp_sent_bytes_total 3400",
             "qxmp_board_link_state{state=\"no_board\"} 0",
             "qxmp_board_link_state{state=\"up\"} 1",
             "qxmp_board_link_state{state=\"down\"} 0",
             "qxmp_board_last_answer_age_seconds 1.234",
             "qxmp_mcu_timeouts_total{request=\"mac\"} 2",
         })
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    // Every family has its HELP right before its TYPE; the text ends with a line feed.
    EXPECT_EQ(text.back(), '\n');
    // Walks from one TYPE line to the next and looks at the line before it.
    std::size_t at = 0;
    while ((at = text.find("# TYPE ", at)) != std::string::npos) {
        // The character at at - 1 is the line feed that ends the previous line, so the search
        // starts at at - 2 to find the one before that. When the previous line is the first of the
        // text, rfind gives npos, and npos + 1 wraps to 0, the right start.
        const std::size_t lineStart = text.rfind('\n', at - 2);
        EXPECT_EQ(text.compare(lineStart + 1, 7, "# HELP "), 0) << text.substr(at, 40);
        ++at;
    }
}

TEST(Metrics, UnknownFiguresAreLeftOut) {
    HostMetrics m = Sample();
    m.link.lastAnswerAgeMs = -1;  // the board never answered
    std::string text = RenderMetrics(m);
    // The leading line feed limits the search to sample lines, since HELP and TYPE lines have the
    // name after a blank. The next check has no line feed, so for the log counters even those
    // header lines must be missing.
    EXPECT_EQ(text.find("\nqxmp_board_last_answer_age_seconds "), std::string::npos);
    EXPECT_EQ(text.find("qxmp_log_lines"), std::string::npos);
    m.logLinesSuppressed = 4;
    // Zero is a known figure and has to be rendered, unlike a counter that was never set.
    m.logLinesDropped = 0;
    text = RenderMetrics(m);
    EXPECT_TRUE(HasLine(text, "qxmp_log_lines_suppressed_total 4"));
    EXPECT_TRUE(HasLine(text, "qxmp_log_lines_dropped_total 0"));
}

// The fraction is padded to three digits and keeps its trailing zeros: 7 ms gives 0.007, not 0.7,
// and 61050 ms gives 61.050.
TEST(Metrics, AgesKeepTheirMilliseconds) {
    for (auto [ms, want] : std::vector<std::pair<long long, const char*>>{
             {0, "0.000"}, {7, "0.007"}, {1000, "1.000"}, {61050, "61.050"}}) {
        HostMetrics m;
        m.link.lastAnswerAgeMs = ms;
        EXPECT_TRUE(
            HasLine(RenderMetrics(m), std::string("qxmp_board_last_answer_age_seconds ") + want))
            << ms;
    }
}

// Only a count of 1 takes the singular, so 0 reads "0 sessions". The board's address appears in
// brackets for the up and down states, which are the ones given an address here.
TEST(ServiceStatus, NamesSessionsBoardLinkAndListeningAddress) {
    struct Case {
        std::size_t sessions;
        QXBoardLinkStatus::State state;
        const char* address;
        const char* want;
    };
    using S = QXBoardLinkStatus::State;
    const Case cases[] = {
        {0, S::NoBoard, "", "0 sessions; no board; listening on 0.0.0.0:18851"},
        {1, S::Starting, "", "1 session; board link starting; listening on 0.0.0.0:18851"},
        {3, S::Up, "192.168.1.50",
         "3 sessions; board link up (192.168.1.50); listening on 0.0.0.0:18851"},
        {2, S::Down, "192.168.1.50",
         "2 sessions; board link down (192.168.1.50); listening on 0.0.0.0:18851"},
    };
    for (const Case& c : cases) {
        QXBoardLinkStatus link;
        link.state = c.state;
        link.address = c.address;
        EXPECT_EQ(StatusText(c.sessions, link, "0.0.0.0:18851"), c.want);
    }
}

// One request on a connection of its own; the whole answer (the server closes after it,
// HTTP/1.0; the server answers in HTTP/1.1), or empty when it closed without one.
int Connect(int port) {
    // Returns a connected socket that the caller must close, or -1 when the connection fails.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each recv to five seconds, so a server that neither answers nor closes fails the test
    // instead of hanging it.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// An empty result covers a failed connect, a failed send and a close without an answer alike;
// HoldsAtMostItsConnectionsAtOnce uses that to recognise a refused connection.
std::string Request(int port, const std::string& method, const std::string& path) {
    const int fd = Connect(port);
    if (fd < 0) return "";
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // The server may already have closed the connection. MSG_NOSIGNAL turns the SIGPIPE that would
    // end the test program into an ordinary error.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        return "";
    }
    // Reads until the server closes (0) or an error or the timeout comes (-1); whatever arrived
    // before that is still returned.
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    ::close(fd);
    return answer;
}

// Gives each test a server of its own on loopback with a fixed body, so the tests look at the HTTP
// side alone and not at RenderMetrics.
class MetricsEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the tests ask
        // Port() for the real one.
        server = MetricsServer::Start(
            "127.0.0.1", 0, [] { return std::string("qxmp_sessions 5\n"); }, error);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use server
        // without checking it.
        ASSERT_TRUE(server) << error;
        ASSERT_GT(server->Port(), 0);
    }
    std::unique_ptr<MetricsServer> server;
};

TEST_F(MetricsEndpoint, ServesOnlyGetAndHeadOfMetrics) {
    const std::string get = Request(server->Port(), "GET", "/metrics");
    EXPECT_EQ(get.rfind("HTTP/1.1 200", 0), 0u) << get;
    EXPECT_NE(get.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << get;
    // The blank line right before the body shows that the headers end where the body starts.
    EXPECT_NE(get.find("\r\n\r\nqxmp_sessions 5\n"), std::string::npos) << get;

    const std::string head = Request(server->Port(), "HEAD", "/metrics");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(head.find("qxmp_sessions 5"), std::string::npos) << head;

    // The path has to match exactly: a trailing slash or a longer name is as unknown as any other
    // path, and the 404 must not carry the metrics along.
    for (const char* path : {"/", "/metrics/", "/metricsx", "/other", "/../etc/passwd"}) {
        const std::string answer = Request(server->Port(), "GET", path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << path << ": " << answer;
        EXPECT_EQ(answer.find("qxmp_sessions"), std::string::npos) << path;
    }
    // On the right path a wrong method gives 405 rather than 404, with the Allow header that HTTP
    // requires in such an answer.
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        const std::string answer = Request(server->Port(), method, "/metrics");
        EXPECT_EQ(answer.rfind("HTTP/1.1 405", 0), 0u) << method << ": " << answer;
        EXPECT_NE(answer.find("Allow: GET, HEAD\r\n"), std::string::npos) << answer;
    }
}

TEST_F(MetricsEndpoint, HoldsAtMostItsConnectionsAtOnce) {
    // Idle connections fill every place; one more is closed without an answer...
    std::vector<int> idle;
    for (unsigned i = 0; i < kMetricsConnections; ++i) {
        const int fd = Connect(server->Port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // connect returns once the kernel has queued the connection, which can be before the server
    // has taken it and counted it. The request is therefore repeated until one comes back empty.
    ASSERT_TRUE(
        appstest::WaitUntil([&] { return Request(server->Port(), "GET", "/metrics").empty(); }));
    // ...until they go.
    for (int fd : idle) ::close(fd);
    // The server notices the closed sockets in its own time, so this too is polled.
    EXPECT_TRUE(appstest::WaitUntil(
        [&] { return Request(server->Port(), "GET", "/metrics").rfind("HTTP/1.1 200", 0) == 0; }));
}

TEST(MetricsEndpointStart, AnAddressInUseOrUnusableIsAnError) {
    std::string error;
    // Stays alive to the end of the test: it holds the port that the second Start must fail to
    // get.
    auto first = MetricsServer::Start(
        "127.0.0.1", 0, [] { return std::string(); }, error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(MetricsServer::Start(
        "127.0.0.1", first->Port(), [] { return std::string(); }, error));
    // The port was the kernel's choice, so the expected text stops at the colon; the next case
    // asks for port 0 and can compare it as well.
    EXPECT_NE(error.find("cannot serve metrics on 127.0.0.1:"), std::string::npos) << error;
    EXPECT_FALSE(MetricsServer::Start(
        "not-an-address", 0, [] { return std::string(); }, error));
    EXPECT_NE(error.find("cannot serve metrics on not-an-address:0"), std::string::npos) << error;
}

}  // namespace
}  // namespace qxhost
