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
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientCommands.h"
#include "client/QXClient.h"
#include "common/QXAppDefaults.h"
#include "message/JMMessageType.h"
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
                         lists it), found within --timeout; a text that looks like an
                         address (digits after its last ':', a bare IP, or [IPV6]) must
                         carry a port from 1 to 65535
  --timeout MS           how long to wait for the connection, the handshake or a reply
                         (default 3000)
  --duration MS          how long `watch` runs (default: until Ctrl-C or the host closes)
  --json                 every command prints one JSON object a line (docs/running.md);
                         notes, and the handshake line before other commands, go to
                         standard error
  --client-version V     version sent in the handshake reply, A.B.C.D (default 1.0.0.0)
  --no-handshake-reply   receive the handshake request but never answer it
  --echo-id N            echoId of the requests sent (default 0)
  --echo-text TEXT       echoText of the requests sent (default empty)
  --quiet                print only the results
  --help, --version
  An option's value follows it (--timeout 500) or its '=' (--echo-text=--x); a next
  argument that starts with "--" is never taken as a value.

Exit codes: 0 success, 1 usage, 2 cannot connect (or find NAME, or reach avahi-daemon),
            3 no handshake request, 4 reply timed out (discover: no host found),
            5 protocol error, 6 the host closed the connection. Every failure prints one
            line on standard error.
)";

constexpr auto kBoardPollInterval = std::chrono::milliseconds(250);
constexpr long long kDefaultDiscoverMs = 2000;

struct Options {
    std::string target = "127.0.0.1:" + std::to_string(qxapp::kDefaultPort);
    int timeoutMs = 3000;
    long long durationMs = -1;
    bool json = false;
    bool quiet = false;
    qxclient::ClientOptions client;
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

// The exit code and the one line for a failed wait or send.
int FailWith(qxclient::Status status, const qxclient::Client& client, int timeoutCode) {
    switch (status) {
        case qxclient::Status::kTimeout:
            return Fail(timeoutCode, client.Error());
        case qxclient::Status::kInterrupted:
            return Fail(qxclient::kExitTimeout, "interrupted");
        case qxclient::Status::kBroken:
            return Fail(qxclient::kExitProtocol, client.Error());
        case qxclient::Status::kTooLarge:
            return Fail(qxclient::kExitUsage, client.Error());
        default:
            return Fail(qxclient::kExitClosed, qxclient::StatusText(qxclient::Status::kClosed));
    }
}

// Runs the commands on one connected client, printing as the options say.
class Runner {
public:
    Runner(const Options& options, qxclient::Client& client) : opt_(options), client_(client) {}

    int Handshake(bool printed) {
        auto s = client_.Handshake(opt_.timeoutMs, Shown());
        if (s != qxclient::Status::kOk) return FailWith(s, client_, qxclient::kExitHandshake);
        // The `handshake` command prints the texts as its result; before other commands they
        // are a note, on standard error with --json so standard output stays JSON lines.
        if (printed) {
            if (opt_.json)
                Out("{\"handshake\":{\"serverName\":" + Quote(client_.ServerName()) +
                    ",\"serverVersion\":" + Quote(client_.ServerVersion()) + "}}");
            else
                Out("handshake request: " + qxclient::Printable(client_.ServerName()) + " " +
                    qxclient::Printable(client_.ServerVersion()));
        } else if (!opt_.quiet) {
            (opt_.json ? std::cerr : std::cout)
                << "handshake request: " << qxclient::Printable(client_.ServerName()) << " "
                << qxclient::Printable(client_.ServerVersion()) << std::endl;
        }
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
    static std::string Quote(const std::string& text) {
        return "\"" + qxclient::JsonEscape(text) + "\"";
    }

    // Flushed at once: a script reading a pipe sees each result when it comes.
    static void Out(const std::string& line) { std::cout << line << std::endl; }

    // Frames that arrive while a command waits for another type: shown on standard error.
    qxclient::FrameObserver Shown() const {
        if (opt_.quiet) return {};
        const bool json = opt_.json;
        return [json](const std::shared_ptr<JMMessageHeader>& m) {
            std::cerr << (json ? "{\"received\":" + qxclient::DescribeJson(*m) + "}"
                               : "received " + qxclient::Describe(*m))
                      << "\n";
        };
    }

    std::shared_ptr<JMMessageHeader> NewMessage(std::int32_t type) const {
        return qxclient::Client::NewMessage(type, opt_.echoId, opt_.echoText);
    }

    int SendPlain(std::int32_t type) {
        auto s = client_.Send(NewMessage(type));
        return s == qxclient::Status::kOk ? qxclient::kExitOk
                                          : FailWith(s, client_, qxclient::kExitTimeout);
    }

    int SendTyped(const Command& c) {
        long long type = 0;
        if (!platform::ParseWholeNumber(c.argument, INT32_MIN, INT32_MAX, type))
            return Fail(qxclient::kExitUsage, "send: bad type code " + c.argument);
        auto m = NewMessage(static_cast<std::int32_t>(type));
        for (const auto& [name, value] : c.fields) {
            std::string error;
            if (!qxclient::SetField(*m, name, value, error))
                return Fail(qxclient::kExitUsage, "send: " + error);
        }
        auto s = client_.Send(m);
        if (s != qxclient::Status::kOk) return FailWith(s, client_, qxclient::kExitTimeout);
        if (opt_.json)
            Out("{\"sent\":" + qxclient::DescribeJson(*m) + "}");
        else if (!opt_.quiet)
            Out("sent " + qxclient::Describe(*m));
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
        auto s =
            client_.RequestNetworks(opt_.timeoutMs, reply, opt_.echoId, opt_.echoText, Shown());
        return s == qxclient::Status::kOk ? qxclient::kExitOk
                                          : FailWith(s, client_, qxclient::kExitTimeout);
    }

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

    void PrintReceived(const JMMessageHeader& m) {
        Out(opt_.json ? "{\"received\":" + qxclient::DescribeJson(m) + "}" : qxclient::Describe(m));
    }

    int Expect(std::int32_t type) {
        std::shared_ptr<JMMessageHeader> m;
        auto s = client_.WaitFor(type, opt_.timeoutMs, m, Shown());
        if (s != qxclient::Status::kOk) return FailWith(s, client_, qxclient::kExitTimeout);
        PrintReceived(*m);
        return qxclient::kExitOk;
    }

    int Watch() {
        const auto start = Clock::now();
        const auto end = opt_.durationMs < 0 ? Clock::time_point::max()
                                             : start + std::chrono::milliseconds(opt_.durationMs);
        for (;;) {
            int left = -1;
            if (end != Clock::time_point::max())
                left = static_cast<int>(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())
                           .count()));
            std::shared_ptr<JMMessageHeader> m;
            auto s = client_.Receive(left, m);
            if (s == qxclient::Status::kOk) {
                PrintReceived(*m);
                continue;
            }
            if (s == qxclient::Status::kTimeout || s == qxclient::Status::kInterrupted)
                return qxclient::kExitOk;
            if (s == qxclient::Status::kClosed) {
                auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                        .count();
                return Fail(qxclient::kExitClosed,
                            "the host closed the connection after " + std::to_string(ms) + " ms");
            }
            return FailWith(s, client_, qxclient::kExitTimeout);
        }
    }

    const Options& opt_;
    qxclient::Client& client_;
};

// The value of option `what` at args[i]: the text after '=' in --option=VALUE, else the
// next argument (i moves onto it). A next argument that is itself an option is not taken
// as the value (--echo-text=--x passes such a text). Null, with the problem written, when
// there is no value.
const std::string* OptionValue(const std::vector<std::string>& args, std::size_t& i,
                               const std::string& what, const std::optional<std::string>& inline_,
                               std::string& holder) {
    if (inline_) {
        holder = *inline_;
        return &holder;
    }
    if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
        Fail(qxclient::kExitUsage, what + " needs a value");
        return nullptr;
    }
    return &args[++i];
}

// The option at args[i], if it is one (`known`), into `opt`. Returns the exit code when the
// program ends here (--help, --version, a bad or missing value).
std::optional<int> ParseOption(const std::vector<std::string>& args, std::size_t& i, Options& opt,
                               bool& known) {
    std::string a = args[i];
    std::optional<std::string> inlineValue;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
        inlineValue = a.substr(a.find('=') + 1);
        a = a.substr(0, a.find('='));
    }
    known = true;
    long long n = 0;
    std::string holder;
    auto value = [&]() { return OptionValue(args, i, a, inlineValue, holder); };
    const bool flag = a == "--help" || a == "-h" || a == "--version" || a == "--json" ||
                      a == "--quiet" || a == "--no-handshake-reply";
    if (flag && inlineValue) return Fail(qxclient::kExitUsage, a + " takes no value");
    if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
    } else if (a == "--version") {
        std::cout << "qxmp-client " << qxapp::kVersion << "\n";
        return 0;
    } else if (a == "--connect") {
        auto v = value();
        if (!v) return qxclient::kExitUsage;
        qxclient::Target target;
        std::string error;
        if (!qxclient::ParseTarget(*v, target, error))
            return Fail(qxclient::kExitUsage, "--connect: " + error);
        opt.target = *v;
    } else if (a == "--timeout" || a == "--duration") {
        auto v = value();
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
        opt.client.answerHandshake = false;
    } else if (a == "--echo-id") {
        auto v = value();
        if (!v) return qxclient::kExitUsage;
        if (!platform::ParseWholeNumber(*v, INT32_MIN, INT32_MAX, n))
            return Fail(qxclient::kExitUsage, "--echo-id wants an int32");
        opt.echoId = static_cast<std::int32_t>(n);
    } else if (a == "--echo-text") {
        auto v = value();
        if (!v) return qxclient::kExitUsage;
        opt.echoText = *v;
    } else if (a == "--client-version") {
        auto v = value();
        if (!v) return qxclient::kExitUsage;
        int used = 0;
        auto& version = opt.client.version;
        if (std::sscanf(v->c_str(), "%d.%d.%d.%d%n", &version[0], &version[1], &version[2],
                        &version[3], &used) != 4 ||
            static_cast<std::size_t>(used) != v->size())
            return Fail(qxclient::kExitUsage, "--client-version wants A.B.C.D");
    } else if (a.rfind("--", 0) == 0) {
        return Fail(qxclient::kExitUsage, "unknown option " + a + " (see --help)");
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
        if (i + 1 >= args.size()) return Fail(qxclient::kExitUsage, a + " needs a value");
        const std::string* v = &args[++i];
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
int RunCommands(const Options& opt, const std::vector<Command>& commands) {
    qxclient::Client client(opt.client);
    qxclient::FoundHost found;
    if (!client.ConnectTo(opt.target, opt.timeoutMs, &found))
        return Fail(qxclient::kExitConnect, client.Error());
    if (!found.name.empty() && !opt.quiet)
        std::cerr << "found " << qxclient::Printable(found.name) << " at "
                  << (found.address.find(':') != std::string::npos ? "[" + found.address + "]"
                                                                   : found.address)
                  << ":" << found.port << "\n";
    Runner runner(opt, client);
    const bool printed = !commands.empty() && commands.front().name == "handshake";
    int rc = runner.Handshake(printed);
    if (rc != qxclient::kExitOk) return rc;
    for (const auto& c : commands) {
        rc = runner.Run(c);
        if (rc != qxclient::kExitOk) return rc;
    }
    if (client.DroppedFrames() > 0 && !opt.quiet)
        std::cerr << "qxmp-client: dropped " << client.DroppedFrames()
                  << " frame(s) whose body did not decode\n";
    return qxclient::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::vector<Command> commands;
    if (auto rc = ParseArguments({argv + 1, argv + argc}, opt, commands)) return *rc;
    opt.client.stop = &gInterrupted;

    // The codec logs through glog; the client reports every failure itself, in one line, so
    // the codec's own lines stay out of its output.
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_FATAL;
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
