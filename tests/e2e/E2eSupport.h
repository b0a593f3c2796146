// Running the real qxmp-host and qxmp-client for the end-to-end tests. A Process owns its
// child: the destructor kills (SIGKILL) and reaps it if it still runs, so a failing test
// never leaves one behind. Standard output and error go to files in a private temporary
// folder (a chatty child never blocks on a full pipe); the test reads them as they grow.
// Every wait takes a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Wait.h"

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: sanitizers, two cores, fifteen tests at a time.
constexpr milliseconds kStartWait{15000};
constexpr milliseconds kExitWait{15000};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using qxtest::WaitUntil;

// glibc's mktime (called by glog for every line) re-reads an unset TZ under a lock that
// ThreadSanitizer cannot see, and reports the rewrite as a race; a set TZ is left alone.
// Children inherit it.
inline const bool kTimeZoneSet = ::setenv("TZ", "UTC", 0) == 0;

class Process {
public:
    // stderrFd: where the child's standard error goes instead of a file (the test's own
    // descriptor, duplicated; -1: the file).
    explicit Process(const std::vector<std::string>& argv, int stderrFd = -1) {
        char folder[] = "/tmp/qxmp-e2e-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        dir_ = folder;
        stdout_ = dir_ + "/stdout";
        stderr_ = dir_ + "/stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (stderrFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        started_ = Clock::now();
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
            pid_ = -1;
        }
    }

    ~Process() {
        if (Running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (!dir_.empty()) {
            std::remove(stdout_.c_str());
            std::remove(stderr_.c_str());
            ::rmdir(dir_.c_str());
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Running() { return pid_ > 0 && !Reap(false); }
    pid_t Pid() const { return pid_; }
    void Signal(int sig) {
        if (Running()) ::kill(pid_, sig);
    }

    // Waits for the exit; false on timeout (the child keeps running until the destructor).
    bool WaitExit(milliseconds timeout) {
        return WaitUntil([&] { return pid_ <= 0 || Reap(false); }, timeout);
    }
    // The exit code (128 + signal when killed by one); -1 while running.
    int ExitCode() const { return exitCode_; }
    // Milliseconds from start to the observed exit.
    long long RanMs() const {
        return std::chrono::duration_cast<milliseconds>(ended_ - started_).count();
    }

    std::string Stdout() const { return ReadFile(stdout_); }
    std::string Stderr() const { return ReadFile(stderr_); }
    // The end of standard error, for failure messages.
    std::string Log(std::size_t chars = 6000) const {
        std::string all = Stderr();
        return all.size() > chars ? "..." + all.substr(all.size() - chars) : all;
    }

    // Waits until standard output has a line matching `pattern`; that line's first group.
    bool WaitStdoutLine(const std::regex& pattern, std::string& group, milliseconds timeout) {
        return WaitUntil(
            [&] {
                std::istringstream lines(Stdout());
                for (std::string line; std::getline(lines, line);) {
                    std::smatch m;
                    if (std::regex_match(line, m, pattern)) {
                        group = m.size() > 1 ? m[1].str() : line;
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }
    bool WaitStderrContains(const std::string& text, milliseconds timeout, std::size_t times = 1) {
        return WaitUntil([&] { return Count(Stderr(), text) >= times; }, timeout);
    }

    // Complete standard-output lines written since the last call.
    std::vector<std::string> NewStdoutLines() {
        const std::string all = Stdout();
        std::vector<std::string> out;
        for (std::size_t end; (end = all.find('\n', consumed_)) != std::string::npos;
             consumed_ = end + 1)
            out.push_back(all.substr(consumed_, end - consumed_));
        return out;
    }

    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + 1))
            ++n;
        return n;
    }

private:
    bool Reap(bool block) {
        if (exitCode_ >= 0) return true;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r != pid_) return false;
        ended_ = Clock::now();
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t pid_ = -1;
    int exitCode_ = -1;
    Clock::time_point started_, ended_;
    std::string dir_, stdout_, stderr_;
    std::size_t consumed_ = 0;
};

inline std::string SourcePath(const std::string& relative) {
    return std::string(QXMP_SOURCE_DIR) + "/" + relative;
}

// qxmp-host on a free loopback port with a scenario; the port comes from its
// "listening on 127.0.0.1:PORT" line.
class Host {
public:
    explicit Host(const std::string& scenario, std::vector<std::string> extra = {},
                  int stderrFd = -1) {
        std::vector<std::string> argv = {QXMP_HOST_BIN, "--listen", "127.0.0.1:0", "--simulate",
                                         scenario};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<Process>(argv, stderrFd);
        std::string port;
        if (process->WaitStdoutLine(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"), port,
                                    kStartWait)) {
            port_ = std::atoi(port.c_str());
            listening_ = Clock::now();
        }
    }
    bool Up() const { return port_ > 0; }
    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // When the "listening on" line was seen: the scenario's events count from about then.
    Clock::time_point ListeningSince() const { return listening_; }
    std::string Log() const { return process->Log(); }

    std::unique_ptr<Process> process;

private:
    int port_ = 0;
    Clock::time_point listening_;
};

// qxmp-client against `address` with these arguments.
inline std::unique_ptr<Process> Client(const std::string& address, std::vector<std::string> args) {
    std::vector<std::string> argv = {QXMP_CLIENT_BIN, "--connect", address};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv);
}

}  // namespace e2e
