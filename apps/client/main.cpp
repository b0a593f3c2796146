// qxmp-client: a command-line mobile client. Connects to a qxmp-host, answers its handshake
// and runs commands on the one connection, in order:
//   qxmp-client [options] COMMAND [COMMAND ...]
// See --help and docs/running.md.
#include <glog/logging.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientCommands.h"
#include "utils/PosixSockets.h"
#ifndef QX_NO_DISCOVERY
#include "client/Discovery.h"
#endif
#include "common/HostPort.h"
#include "common/QXAppDefaults.h"
#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"
#include "platform/TextUtil.h"

namespace {

using namespace JM_Message;
using Clock = std::chrono::steady_clock;
using qxclient::ExitCode;

volatile sig_atomic_t gInterrupted = 0;
void OnSignal(int) {
    gInterrupted = 1;
}

const char* kUsage = R"(usage: qxmp-client [options] COMMAND [COMMAND ...]
       qxmp-client [--json] discover [MS]

Connects to a qxmp-host, answers its handshake request and runs the commands in order on
the one connection. `discover` instead lists the hosts announced on the local network.

Commands:
  handshake              only the handshake (prints the host's two texts)
  netinfo                network-information request (851); prints the reply (852) as a table
  await-board MS         repeats the network-information request every 250 ms until a reply
                         lists the display board's own network (type -1), then prints it;
                         gives up after MS milliseconds (exit 4, the last reply printed)
  send TYPE [F=V ...]    sends a message of type code TYPE, of the class the protocol gives
                         that code, with fields set by name (note=..., width=1920, ...)
  expect TYPE            waits for a frame of type code TYPE and prints it
  exit-app               tells the host the app exits (841)
  close-all              asks the host to close every function (853)
  watch                  prints every frame received until interrupted (or --duration)
  sleep MS               pauses MS milliseconds
  discover [MS]          lists the hosts announced on the local network (DNS-SD, service
                         type _qxmp._tcp, through avahi-daemon) within MS milliseconds
                         (default 2000): name, address, port, TXT; runs alone, no connection

Options:
  --connect HOST:PORT    host to connect to (default 127.0.0.1:18851)
  --connect NAME         the host announced on the local network under NAME (as `discover`
                         lists it), found within --timeout
  --timeout MS           how long to wait for the connection, the handshake or a reply
                         (default 3000)
  --duration MS          how long `watch` runs (default: until Ctrl-C or the host closes)
  --json                 netinfo prints one JSON object a line instead of the table (the
                         handshake line then goes to standard error)
  --client-version V     version sent in the handshake reply, A.B.C.D (default 1.0.0.0)
  --no-handshake-reply   receive the handshake request but never answer it
  --echo-id N            echoId of the requests sent (default 0)
  --echo-text TEXT       echoText of the requests sent (default empty)
  --quiet                print only the results
  --help, --version

Exit codes: 0 success, 1 usage, 2 cannot connect (or find NAME, or reach avahi-daemon),
            3 no handshake request, 4 reply timed out (discover: no host found),
            5 protocol error, 6 the host closed the connection.
)";

using qxclient::kExitClosed;

constexpr auto kBoardPollInterval = std::chrono::milliseconds(250);
constexpr long long kDefaultDiscoverMs = 2000;

struct Options {
    std::string host = "127.0.0.1";
    std::string instance;  // --connect NAME: looked up on the local network
    int port = qxapp::kDefaultPort;
    int timeoutMs = 3000;
    long long durationMs = -1;
    bool json = false;
    bool answerHandshake = true;
    bool quiet = false;
    int version[4] = {1, 0, 0, 0};
    std::int32_t echoId = 0;
    std::string echoText;
};

struct Command {
    std::string name;
    std::string argument;
    std::vector<std::pair<std::string, std::string>> fields;
};

int Fail(int code, const std::string& message) {
    std::cerr << "qxmp-client: " << message << "\n";
    return code;
}

// One connection to the host: frames out, frames in (reassembled by the codec).
class Connection {
public:
    ~Connection() {
        if (fd_ >= 0) ::CloseSocket(fd_);
    }

    // Connects within `timeoutMs` (each address tried in turn shares the one deadline).
    bool Open(const std::string& host, int port, int timeoutMs, std::string& error) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (rc != 0) {
            error = "cannot resolve " + host + ": " + gai_strerror(rc);
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string lastError = "no address";
        for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
#ifdef _WIN32
            int fd = static_cast<int>(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
            if (fd >= 0 && ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
                ::CloseSocket(fd);
                fd = -1;
            }
#else
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                              a->ai_protocol);
#endif
            if (fd < 0) {
                lastError = SocketErrorText(errno);
                continue;
            }
            if (ConnectBy(fd, a, deadline, lastError)) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = fd;
            } else {
                ::CloseSocket(fd);
            }
        }
        ::freeaddrinfo(found);
        if (fd_ < 0)
            error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + lastError;
        return fd_ >= 0;
    }

    bool Send(const std::shared_ptr<JMMessageHeader>& message) {
        auto bytes = JMProtocolSdk::FrameToBuffer(message);
        if (!bytes) return false;
        const std::uint8_t* p = bytes->Data();
        std::size_t left = bytes->Size();
        while (left > 0) {
            ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    enum class Result { Message, Timeout, Closed, Broken, Interrupted };

    // The next frame, waiting until `deadline` (Clock::time_point::max() for no limit).
    Result Receive(Clock::time_point deadline, std::shared_ptr<JMMessageHeader>& out) {
        while (pending_.empty()) {
            if (closed_) return Result::Closed;
            if (gInterrupted) return Result::Interrupted;
            int waitMs = 200;
            if (deadline != Clock::time_point::max()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                if (left <= 0) return Result::Timeout;
                if (left < waitMs) waitMs = static_cast<int>(left);
            }
            pollfd pfd{};
            pfd.fd = fd_;
            pfd.events = POLLIN;
            int rc = ::poll(&pfd, 1, waitMs);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) continue;
            std::uint8_t* room = input_->Reserve(64 * 1024);
            ssize_t n = ::recv(fd_, room, 64 * 1024, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                input_->Commit(0);
                continue;
            }
            if (n <= 0) {
                input_->Commit(0);
                closed_ = true;
                continue;
            }
            input_->Commit(static_cast<std::size_t>(n));
            for (auto& m : JMProtocolSdk::BufferToFrame(input_)) pending_.push_back(m);
            input_->Compact();
            if (input_->Broken()) return Result::Broken;
        }
        out = pending_.front();
        pending_.pop_front();
        return Result::Message;
    }

private:
    // A non-blocking connect on `fd`, waited for until `deadline`.
    static bool ConnectBy(int fd, const addrinfo* a, Clock::time_point deadline,
                          std::string& error) {
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return true;
        if (errno != EINPROGRESS) {
            error = SocketErrorText(errno);
            return false;
        }
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0 || gInterrupted) {
                error = gInterrupted ? "interrupted" : "timed out";
                return false;
            }
            pollfd pfd{};
            pfd.fd = fd;
            pfd.events = POLLOUT;
            int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 200)));
            if (rc < 0 && errno != EINTR) {
                error = SocketErrorText(errno);
                return false;
            }
            if (rc <= 0) continue;
            int soError = 0;
            socklen_t len = sizeof soError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            if (soError == 0) return true;
            error = SocketErrorText(soError);
            return false;
        }
    }

    int fd_ = -1;
    bool closed_ = false;
    std::shared_ptr<DataBuffer> input_ = std::make_shared<DataBuffer>();
    std::deque<std::shared_ptr<JMMessageHeader>> pending_;
};

class Client {
public:
    Client(const Options& options, Connection& connection) : opt_(options), conn_(connection) {}

    int Handshake() {
        std::shared_ptr<JMMessageHeader> m;
        auto deadline = Clock::now() + std::chrono::milliseconds(opt_.timeoutMs);
        for (;;) {
            auto r = conn_.Receive(deadline, m);
            if (r == Connection::Result::Timeout)
                return Fail(qxclient::kExitHandshake, "no handshake request from the host within " +
                                                          std::to_string(opt_.timeoutMs) + " ms");
            if (r != Connection::Result::Message) return ReceiveFailure(r);
            if (m->type == kTypeHandsharkReq) break;
            Show(m);  // anything before the request is shown, not lost
        }
        auto request = std::dynamic_pointer_cast<HandsharkReqMessage>(m);
        // Standard output stays pure JSON lines with --json.
        if (!opt_.quiet && request)
            (opt_.json ? std::cerr : std::cout) << "handshake request: " << request->serverName
                                                << " " << request->serverVersion << std::endl;
        if (!opt_.answerHandshake) return qxclient::kExitOk;
        auto reply = std::make_shared<HandsharkRspMessage>();
        reply->type = kTypeHandsharkRsp;
        reply->major = opt_.version[0];
        reply->minor = opt_.version[1];
        reply->patch = opt_.version[2];
        reply->build = opt_.version[3];
        reply->clientName = "qxmp-client";
        if (!conn_.Send(reply)) return Fail(kExitClosed, "the host closed the connection");
        return qxclient::kExitOk;
    }

    int Run(const Command& c) {
        if (c.name == "handshake") return qxclient::kExitOk;
        if (c.name == "netinfo") return NetInfo();
        if (c.name == "await-board") return AwaitBoard(std::atoll(c.argument.c_str()));
        if (c.name == "send") return SendTyped(c);
        if (c.name == "expect") return Expect(std::atoi(c.argument.c_str()));
        if (c.name == "exit-app") return SendPlain(kTypeAppExit);
        if (c.name == "close-all") return SendPlain(kTypeCloseAllFunctions);
        if (c.name == "watch") return Watch();
        if (c.name == "sleep") return Sleep(std::atoll(c.argument.c_str()));
        return Fail(qxclient::kExitUsage, "unknown command " + c.name);
    }

private:
    std::shared_ptr<JMMessageHeader> NewMessage(std::int32_t type) {
        auto m = JMProtocolSdk::CreateMessage(type);
        m->type = type;
        m->echoId = opt_.echoId;
        m->echoText = opt_.echoText;
        return m;
    }

    int SendPlain(std::int32_t type) {
        if (!conn_.Send(NewMessage(type)))
            return Fail(kExitClosed, "the host closed the connection");
        return qxclient::kExitOk;
    }

    int SendTyped(const Command& c) {
        long long type = 0;
        if (!platform::ParseWholeNumber(c.argument, LLONG_MIN, LLONG_MAX, type))
            return Fail(qxclient::kExitUsage, "send: bad type code " + c.argument);
        auto m = NewMessage(static_cast<std::int32_t>(type));
        for (const auto& [name, value] : c.fields) {
            std::string error;
            if (!qxclient::SetField(*m, name, value, error))
                return Fail(qxclient::kExitUsage, "send: " + error);
        }
        if (!conn_.Send(m)) return Fail(kExitClosed, "the host closed the connection");
        if (!opt_.quiet) std::cout << "sent " << qxclient::Describe(*m) << std::endl;
        return qxclient::kExitOk;
    }

    int NetInfo() {
        std::shared_ptr<MirrorResponseMessage> reply;
        int rc = RequestNetworks(reply);
        if (rc == qxclient::kExitOk) Print(*reply);
        return rc;
    }

    int AwaitBoard(long long ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::shared_ptr<MirrorResponseMessage> reply;
        for (;;) {
            const auto asked = Clock::now();
            int rc = RequestNetworks(reply);
            if (rc != qxclient::kExitOk) return rc;
            if (qxclient::HasBoardRecord(*reply)) break;
            if (Clock::now() + kBoardPollInterval > deadline) {
                Print(*reply);
                return Fail(qxclient::kExitTimeout,
                            "no board record (type -1) within " + std::to_string(ms) + " ms");
            }
            std::this_thread::sleep_until(asked + kBoardPollInterval);
            if (gInterrupted) return Fail(qxclient::kExitTimeout, "interrupted");
        }
        Print(*reply);
        return qxclient::kExitOk;
    }

    int RequestNetworks(std::shared_ptr<MirrorResponseMessage>& reply) {
        if (!conn_.Send(NewMessage(kTypeNetworkInfoRequest)))
            return Fail(kExitClosed, "the host closed the connection");
        std::shared_ptr<JMMessageHeader> m;
        int rc = WaitFor(kTypeNetworkInfoResponse, m);
        if (rc != qxclient::kExitOk) return rc;
        reply = std::dynamic_pointer_cast<MirrorResponseMessage>(m);
        if (!reply)
            return Fail(qxclient::kExitProtocol,
                        "the 852 reply is not a network-information reply");
        return qxclient::kExitOk;
    }

    // Flushed at once: a script reading a pipe sees each reply when it comes.
    void Print(const MirrorResponseMessage& reply) {
        std::cout << (opt_.json ? qxclient::FormatNetworkJson(reply) + "\n"
                                : qxclient::FormatNetworkTable(reply))
                  << std::flush;
    }

    int Sleep(long long ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            if (gInterrupted) return Fail(qxclient::kExitTimeout, "interrupted");
            std::this_thread::sleep_for(
                std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
        }
        return qxclient::kExitOk;
    }

    int Expect(std::int32_t type) {
        std::shared_ptr<JMMessageHeader> m;
        int rc = WaitFor(type, m);
        if (rc == qxclient::kExitOk) std::cout << qxclient::Describe(*m) << std::endl;
        return rc;
    }

    int WaitFor(std::int32_t type, std::shared_ptr<JMMessageHeader>& out) {
        auto deadline = Clock::now() + std::chrono::milliseconds(opt_.timeoutMs);
        for (;;) {
            auto r = conn_.Receive(deadline, out);
            if (r == Connection::Result::Timeout)
                return Fail(qxclient::kExitTimeout, "no reply of type " + std::to_string(type) +
                                                        " within " +
                                                        std::to_string(opt_.timeoutMs) + " ms");
            if (r != Connection::Result::Message) return ReceiveFailure(r);
            if (out->type == type) return qxclient::kExitOk;
            Show(out);
        }
    }

    int Watch() {
        auto deadline = opt_.durationMs < 0
                            ? Clock::time_point::max()
                            : Clock::now() + std::chrono::milliseconds(opt_.durationMs);
        auto start = Clock::now();
        for (;;) {
            std::shared_ptr<JMMessageHeader> m;
            auto r = conn_.Receive(deadline, m);
            if (r == Connection::Result::Message) {
                std::cout << qxclient::Describe(*m) << std::endl;
                continue;
            }
            if (r == Connection::Result::Timeout || r == Connection::Result::Interrupted)
                return qxclient::kExitOk;
            if (r == Connection::Result::Closed) {
                auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                        .count();
                return Fail(kExitClosed,
                            "the host closed the connection after " + std::to_string(ms) + " ms");
            }
            return ReceiveFailure(r);
        }
    }

    void Show(const std::shared_ptr<JMMessageHeader>& m) {
        if (!opt_.quiet) std::cerr << "received " << qxclient::Describe(*m) << "\n";
    }

    int ReceiveFailure(Connection::Result r) {
        switch (r) {
            case Connection::Result::Closed:
                return Fail(kExitClosed, "the host closed the connection");
            case Connection::Result::Broken:
                return Fail(qxclient::kExitProtocol, "the host sent bytes that are not frames");
            case Connection::Result::Interrupted:
                return Fail(qxclient::kExitTimeout, "interrupted");
            default:
                return Fail(qxclient::kExitTimeout, "timed out");
        }
    }

    const Options& opt_;
    Connection& conn_;
};

// The value after option `what` at args[i] (i moves onto it); null, with the problem
// written, when the command line ends first.
const std::string* NextValue(const std::vector<std::string>& args, std::size_t& i,
                             const std::string& what) {
    if (i + 1 >= args.size()) {
        Fail(qxclient::kExitUsage, what + " needs a value");
        return nullptr;
    }
    return &args[++i];
}

// The option at args[i], if it is one (`known`), into `opt`. Returns the exit code when the
// program ends here (--help, --version, a bad value).
std::optional<int> ParseOption(const std::vector<std::string>& args, std::size_t& i, Options& opt,
                               bool& known) {
    const std::string& a = args[i];
    known = true;
    long long n = 0;
    if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
    } else if (a == "--version") {
        std::cout << "qxmp-client " << qxapp::kVersion << "\n";
        return 0;
    } else if (a == "--connect") {
        auto v = NextValue(args, i, "--connect");
        if (!v) return qxclient::kExitUsage;
        // Anything that is not HOST:PORT is an announced instance name.
        opt.instance.clear();
        if (!qxapp::SplitHostPort(*v, 1, opt.host, opt.port)) opt.instance = *v;
        if (v->empty()) return Fail(qxclient::kExitUsage, "--connect wants HOST:PORT or NAME");
    } else if (a == "--timeout" || a == "--duration") {
        auto v = NextValue(args, i, a);
        if (!v) return qxclient::kExitUsage;
        // A zero timeout could never see a reply; zero duration is a valid (empty) watch.
        if (!platform::ParseWholeNumber(*v, a == "--timeout" ? 1 : 0, INT_MAX, n))
            return Fail(qxclient::kExitUsage, a + " wants milliseconds");
        if (a == "--timeout")
            opt.timeoutMs = static_cast<int>(n);
        else
            opt.durationMs = n;
    } else if (a == "--json") {
        opt.json = true;
    } else if (a == "--quiet") {
        opt.quiet = true;
    } else if (a == "--no-handshake-reply") {
        opt.answerHandshake = false;
    } else if (a == "--echo-id") {
        auto v = NextValue(args, i, "--echo-id");
        if (!v) return qxclient::kExitUsage;
        if (!platform::ParseWholeNumber(*v, INT32_MIN, INT32_MAX, n))
            return Fail(qxclient::kExitUsage, "--echo-id wants an int32");
        opt.echoId = static_cast<std::int32_t>(n);
    } else if (a == "--echo-text") {
        auto v = NextValue(args, i, "--echo-text");
        if (!v) return qxclient::kExitUsage;
        opt.echoText = *v;
    } else if (a == "--client-version") {
        auto v = NextValue(args, i, "--client-version");
        if (!v) return qxclient::kExitUsage;
        int used = 0;
        if (std::sscanf(v->c_str(), "%d.%d.%d.%d%n", &opt.version[0], &opt.version[1],
                        &opt.version[2], &opt.version[3], &used) != 4 ||
            static_cast<std::size_t>(used) != v->size())
            return Fail(qxclient::kExitUsage, "--client-version wants A.B.C.D");
    } else {
        known = false;
    }
    return std::nullopt;
}

// The command at args[i], if it is one (`known`), with its argument and (for send) the
// member=value words after it. Returns the exit code when its argument is bad.
std::optional<int> ParseCommand(const std::vector<std::string>& args, std::size_t& i,
                                std::vector<Command>& commands, bool& known) {
    const std::string& a = args[i];
    known = true;
    if (a == "send" || a == "expect" || a == "sleep" || a == "await-board") {
        auto v = NextValue(args, i, a);
        if (!v) return qxclient::kExitUsage;
        const bool typed = a == "send" || a == "expect";
        long long n = 0;
        if (typed ? !platform::ParseWholeNumber(*v, INT32_MIN, INT32_MAX, n)
                  : !platform::ParseWholeNumber(*v, 0, INT32_MAX, n))
            return Fail(qxclient::kExitUsage,
                        a + (typed ? " wants a type code" : " wants milliseconds") + ", not " + *v);
        Command c{a, *v, {}};
        while (a == "send" && i + 1 < args.size() && args[i + 1].find('=') != std::string::npos &&
               args[i + 1].rfind("--", 0) != 0) {
            const std::string& f = args[++i];
            auto eq = f.find('=');
            c.fields.emplace_back(f.substr(0, eq), f.substr(eq + 1));
        }
        commands.push_back(c);
    } else if (a == "discover") {
        Command c{a, std::to_string(kDefaultDiscoverMs), {}};
        long long n = 0;
        if (i + 1 < args.size() && platform::ParseWholeNumber(args[i + 1], 0, INT32_MAX, n))
            c.argument = args[++i];
        commands.push_back(c);
    } else if (a == "handshake" || a == "netinfo" || a == "exit-app" || a == "close-all" ||
               a == "watch") {
        commands.push_back({a, "", {}});
    } else {
        known = false;
    }
    return std::nullopt;
}

// The `discover` command: what is announced on the local network within `ms`.
int RunDiscover(const Options& opt, int ms) {
#ifdef QX_NO_DISCOVERY
    (void)opt;
    (void)ms;
    return Fail(qxclient::kExitConnect, "cannot discover hosts: this build has no mDNS client");
#else
    std::vector<qxclient::FoundHost> hosts;
    std::vector<std::string> notes;
    std::string error;
    if (!qxclient::Discover(ms, &gInterrupted, hosts, notes, error))
        return Fail(qxclient::kExitConnect, "cannot discover hosts: " + error);
    if (!opt.quiet)
        for (const auto& note : notes) std::cerr << "qxmp-client: " << note << "\n";
    std::cout << (opt.json ? qxclient::FormatHostJson(hosts) + "\n"
                           : qxclient::FormatHostTable(hosts))
              << std::flush;
    if (hosts.empty())
        return Fail(qxclient::kExitTimeout, "no host found within " + std::to_string(ms) + " ms");
    return qxclient::kExitOk;
#endif
}

// Reads the whole command line. Returns the exit code when the program ends here.
std::optional<int> ParseArguments(const std::vector<std::string>& args, Options& opt,
                                  std::vector<Command>& commands) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool known = false;
        if (auto rc = ParseOption(args, i, opt, known)) return rc;
        if (known) continue;
        if (auto rc = ParseCommand(args, i, commands, known)) return rc;
        if (!known)
            return Fail(qxclient::kExitUsage, "unknown argument " + args[i] + " (see --help)");
    }
    if (commands.empty()) return Fail(qxclient::kExitUsage, "no command given (see --help)");
    return std::nullopt;
}

// Connects (to the announced host of --connect NAME, once found), answers the handshake
// and runs the commands in order; the first that fails gives the exit code.
int RunCommands(Options& opt, const std::vector<Command>& commands) {
    std::string error;
    if (!opt.instance.empty()) {
#ifdef QX_NO_DISCOVERY
        return Fail(qxclient::kExitConnect, "cannot find the host: this build has no mDNS client");
#else
        qxclient::FoundHost found;
        if (!qxclient::ResolveInstance(opt.instance, opt.timeoutMs, found, error))
            return Fail(qxclient::kExitConnect, "cannot find the host: " + error);
        opt.host = found.address;
        opt.port = found.port;
        if (!opt.quiet)
            std::cerr << "found " << qxclient::Printable(found.name) << " at "
                      << (found.address.find(':') != std::string::npos ? "[" + found.address + "]"
                                                                       : found.address)
                      << ":" << found.port << "\n";
#endif
    }
    Connection connection;
    if (!connection.Open(opt.host, opt.port, opt.timeoutMs, error))
        return Fail(qxclient::kExitConnect, error);
    Client client(opt, connection);
    int rc = client.Handshake();
    if (rc != qxclient::kExitOk) return rc;
    for (const auto& c : commands) {
        rc = client.Run(c);
        if (rc != qxclient::kExitOk) return rc;
    }
    return qxclient::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::vector<Command> commands;
    if (auto rc = ParseArguments({argv + 1, argv + argc}, opt, commands)) return *rc;

    // The codec logs through glog; a client shows those lines only on failure paths.
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = 1;
    google::InitGoogleLogging(argv[0]);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
#ifndef _WIN32
    signal(SIGPIPE, SIG_IGN);
#endif

    const bool discover = std::any_of(commands.begin(), commands.end(),
                                      [](const Command& c) { return c.name == "discover"; });
    if (discover && commands.size() > 1)
        return Fail(qxclient::kExitUsage, "discover runs alone, without other commands");
    if (discover) return RunDiscover(opt, std::atoi(commands[0].argument.c_str()));
    return RunCommands(opt, commands);
}
