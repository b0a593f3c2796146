// qxmp-host's configuration file and its log lines under systemd: which lines are options
// and which are refused, how the file's options and the command line's combine, and the
// journal's line form.
// glog's custom line prefix is declared only when this is defined (the test puts glog's own
// back after the journal's).
#define GLOG_CUSTOM_PREFIX_SUPPORT 1
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/HostConfig.h"
#include "host/HostLog.h"

namespace qxhost {
namespace {

using Args = std::vector<std::string>;

// A file in a private folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char folder[] = "/tmp/qxmp-config-XXXXXX";
        if (::mkdtemp(folder) != nullptr) dir_ = folder;
        path_ = dir_ + "/qxmp-host.conf";
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() {
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    std::string dir_, path_;
};

TEST(HostConfigTest, LinesBecomeTheirOptions) {
    struct Case {
        const char* text;
        Args args;
    } const cases[] = {
        {"listen = 127.0.0.1:0\n", {"--listen", "127.0.0.1:0"}},
        {"  max-sessions=3  \r\n", {"--max-sessions", "3"}},
        {"quiet\n", {"--quiet"}},
        {"\tverbose =\t2", {"--verbose", "2"}},                      // no final line break
        {"name = Room #3 = left \n", {"--name", "Room #3 = left"}},  // the value keeps # and =
        {"name =\n", {"--name", ""}},
        {"# comment\n\n   \n  # indented comment\nquiet\n", {"--quiet"}},
        {"", {}},
        // Unknown names pass through: the host's parser refuses them as it would on the
        // command line, and options added later work without a change here.
        {"per-address-limit = 4\n", {"--per-address-limit", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Args args = {"before"};
        std::string error;
        ASSERT_TRUE(ParseConfigText(c.text, "f", args, error)) << error;
        Args want = {"before"};
        want.insert(want.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(args, want);
    }
}

TEST(HostConfigTest, RefusesWhatIsNoOptionNamingTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } const cases[] = {
        {"quiet\nlisten 127.0.0.1:1\n",
         "f:2: expected \"name = value\" or a flag's name, not \"listen 127.0.0.1:1\""},
        {"--listen = 1\n", "f:1: expected \"name = value\" or a flag's name, not \"--listen = 1\""},
        {"Listen = 1\n", "f:1: expected"},
        {"= 1\n", "f:1: expected"},
        {"config = /etc/other.conf\n", "f:1: a configuration file cannot name another one"},
        {"name = a\x1b[2J\n", "f:1: control character in the line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Args args = {"kept"};
        std::string error;
        EXPECT_FALSE(ParseConfigText(c.text, "f", args, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(args, Args{"kept"});  // nothing of a refused file is used
    }
    // A NUL byte, which a C string cannot carry.
    Args args;
    std::string error;
    EXPECT_FALSE(ParseConfigText(std::string("name = a\0b\n", 11), "f", args, error));
    EXPECT_EQ(error, "f:1: control character in the line");
}

// Runs HostArgs::Read over argv and gives what the host's parser will see.
bool Read(const Args& argv, Args& out, std::string& error) {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    HostArgs args;
    if (!args.Read(static_cast<int>(argv.size()), raw.data(), error)) return false;
    out.assign(args.Values(), args.Values() + args.Count());
    EXPECT_EQ(args.Values()[args.Count()], nullptr);
    return true;
}

TEST(HostConfigTest, FileOptionsGoBeforeTheCommandLineSoItWins) {
    TempFile file("listen = 0.0.0.0:18851\nquiet\n");
    Args out;
    std::string error;
    ASSERT_TRUE(Read({"qxmp-host", "--listen", "127.0.0.1:0", "--config", file.Path(), "-v", "1"},
                     out, error))
        << error;
    EXPECT_EQ(out, (Args{"qxmp-host", "--listen", "0.0.0.0:18851", "--quiet", "--listen",
                         "127.0.0.1:0", "-v", "1"}));
    // Without --config nothing is read, not even the packaged file.
    ASSERT_TRUE(Read({"qxmp-host", "--name", "x"}, out, error));
    EXPECT_EQ(out, (Args{"qxmp-host", "--name", "x"}));
}

TEST(HostConfigTest, RefusesAMissingUnreadableOrOversizedFile) {
    TempFile big(std::string(kConfigFileLimit + 1, '#'));
    TempFile fits(std::string(kConfigFileLimit, '#'));
    const std::string fifo = fits.Path() + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        Args argv;
        std::string error;
    } const cases[] = {
        {{"h", "--config"}, "--config wants a file"},
        {{"h", "--config", ""}, "--config wants a file"},
        {{"h", "--config", fits.Path(), "--config", fits.Path()}, "--config given twice"},
        {{"h", "--config", "/nonexistent/qxmp-host.conf"},
         "cannot read the configuration file /nonexistent/qxmp-host.conf: No such file or "
         "directory"},
        {{"h", "--config", "/tmp"}, "the configuration file /tmp is not a regular file"},
        {{"h", "--config", big.Path()},
         "the configuration file " + big.Path() + " is larger than 65536 bytes"},
        // An endless device is refused before anything is read.
        {{"h", "--config", "/dev/zero"}, "the configuration file /dev/zero is not a regular file"},
        // A FIFO without a writer: refused at once, where opening it for reading would wait.
        {{"h", "--config", fifo}, "the configuration file " + fifo + " is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        Args out;
        std::string error;
        EXPECT_FALSE(Read(c.argv, out, error));
        EXPECT_EQ(error, c.error);
    }
    ::unlink(fifo.c_str());
    Args out;
    std::string error;
    EXPECT_TRUE(Read({"h", "--config", fits.Path()}, out, error)) << error;
    EXPECT_EQ(out, Args{"h"});
}

// Each argument knows its place, and an option of the file takes its value from its own line
// only: a name standing alone never takes the next line's option or the command line's.
TEST(HostConfigTest, FileOptionsTakeTheirValuesFromTheirOwnLineOnly) {
    TempFile file("name\nmax-sessions = 3\nquiet = yes\nverbose\n");
    const Args argv = {"h", "--config", file.Path(), "--quiet", "--name", "x"};
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    HostArgs args;
    std::string error;
    ASSERT_TRUE(args.Read(static_cast<int>(argv.size()), raw.data(), error)) << error;
    ASSERT_EQ(args.Arguments(), (Args{"h", "--name", "--max-sessions", "3", "--quiet", "yes",
                                      "--verbose", "--quiet", "--name", "x"}));
    const std::string f = file.Path();
    const Args origins = {"",       f + ":1", f + ":2", f + ":2", f + ":3",
                          f + ":3", f + ":4", "",       "",       ""};
    for (int i = 0; i < args.Count(); ++i) EXPECT_EQ(args.Origin(i), origins[i]) << i;
    EXPECT_EQ(args.Place(1), f + ":1: ");
    EXPECT_EQ(args.Place(7), "");
    struct Case {
        int index;
        bool takes;
        const char* value;
        bool valueFollows;
    } const cases[] = {
        {1, false, "", false},       // "name" alone: not the next line's --max-sessions
        {2, true, "3", true},        // its own line's value
        {4, true, "yes", true},      // a flag given a value: ValueFollows tells the parser
        {6, false, "", false},       // the file's last line: not the command line's --quiet
        {7, true, "--name", false},  // the command line reads on as it always did
        {9, false, "", false},       // the last argument has no value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        std::string value;
        EXPECT_EQ(args.TakeValue(c.index, value), c.takes);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(args.ValueFollows(c.index), c.valueFollows);
    }
}

std::string DeviceInode(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(HostLogTest, RecognisesTheJournalStreamOnlyForItsOwnFile) {
    TempFile a("a"), b("b");
    FILE* fa = std::fopen(a.Path().c_str(), "r");
    FILE* fb = std::fopen(b.Path().c_str(), "r");
    ASSERT_TRUE(fa && fb);
    const std::string mine = DeviceInode(fileno(fa));
    EXPECT_TRUE(IsJournalStream(mine.c_str(), fileno(fa)));
    for (const std::string& value :
         {DeviceInode(fileno(fb)), mine + "x", mine + ":1", std::string(":") + mine,
          std::string(" ") + mine, std::string("-") + mine, std::string(""),
          std::string("garbage")}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(IsJournalStream(value.c_str(), fileno(fa)));
    }
    EXPECT_FALSE(IsJournalStream(nullptr, fileno(fa)));
    EXPECT_FALSE(IsJournalStream(mine.c_str(), -1));
    std::fclose(fa);
    std::fclose(fb);
}

TEST(HostLogTest, JournalPrefixCarriesPriorityAndPlaceButNoTime) {
    EXPECT_EQ(JournalPrefix('I', 42, "HostServer.cpp", 7), "<6>I 42 HostServer.cpp:7]");
    EXPECT_EQ(JournalPrefix('W', 1, "a.cpp", 1), "<4>W 1 a.cpp:1]");
    EXPECT_EQ(JournalPrefix('E', 1, "a.cpp", 1), "<3>E 1 a.cpp:1]");
    EXPECT_EQ(JournalPrefix('F', 1, "a.cpp", 1), "<2>F 1 a.cpp:1]");
}

// glog stopped for the test to start it, with its line prefix on; afterwards the stream
// variable and the flags as the program's other tests left them, glog started with its own
// prefix.
class GlogRestart {
public:
    GlogRestart()
        : hadStream_(std::getenv("JOURNAL_STREAM") != nullptr),
          stream_(hadStream_ ? std::getenv("JOURNAL_STREAM") : ""),
          toStderr_(FLAGS_logtostderr),
          prefix_(FLAGS_log_prefix) {
        if (google::IsGoogleLoggingInitialized()) google::ShutdownGoogleLogging();
        FLAGS_log_prefix = true;
    }
    ~GlogRestart() {
        if (hadStream_)
            ::setenv("JOURNAL_STREAM", stream_.c_str(), 1);
        else
            ::unsetenv("JOURNAL_STREAM");
        google::ShutdownGoogleLogging();
        // Without a callback: the journal's prefix would otherwise outlive the shutdown.
        google::InitGoogleLogging("test_apps", nullptr, nullptr);
        FLAGS_logtostderr = toStderr_;
        FLAGS_log_prefix = prefix_;
    }

private:
    bool hadStream_;
    std::string stream_;
    bool toStderr_;
    bool prefix_;
};

// The whole road: standard error is the journal's stream, so glog's lines come out in the
// journal's form. glog is started here anew.
TEST(HostLogTest, UnderTheJournalLinesStartWithTheirPriority) {
    TempFile log("");
    GlogRestart restart;
    std::fflush(stderr);
    const int saved = ::dup(2);
    FILE* f = std::fopen(log.Path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::dup2(fileno(f), 2), 2);
    ::setenv("JOURNAL_STREAM", DeviceInode(2).c_str(), 1);
    FLAGS_logtostderr = true;
    InitHostLogging("qxmp-host-test");
    LOG(INFO) << "first line";
    LOG(WARNING) << "second line";
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(f);

    std::ifstream in(log.Path());
    std::stringstream text;
    text << in.rdbuf();
    const std::regex form(
        "<6>I [0-9]+ HostConfigTest\\.cpp:[0-9]+\\] first line\n"
        "<4>W [0-9]+ HostConfigTest\\.cpp:[0-9]+\\] second line\n");
    EXPECT_TRUE(std::regex_match(text.str(), form)) << text.str();
}

}  // namespace
}  // namespace qxhost
