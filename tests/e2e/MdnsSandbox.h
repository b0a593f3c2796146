// A private local network for the discovery tests: two sides, "display" and "phone", each a
// network namespace with its own mount namespace (a fresh tmpfs on /run, so the daemons'
// sockets and pid files are its own), its own D-Bus system bus and, when asked, its own
// avahi-daemon. A veth pair joins the two and is the only interface either daemon may use,
// so every mDNS packet stays between the test's namespaces.
//
// Each side is held by its bus daemon: the namespaces exist while that process lives and go
// away with it (and the veth pair with them). Every process is an e2e::Process, killed and
// reaped by its destructor, so a failing test leaves nothing behind. Commands run inside a
// side through nsenter.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/E2eSupport.h"

namespace e2e {

inline std::string FindTool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Runs argv to its end within `timeout`; its exit code, or -1 when it did not end in time.
inline int RunToEnd(const std::vector<std::string>& argv, std::string* output = nullptr,
                    milliseconds timeout = milliseconds(10000)) {
    Process p(argv);
    const bool ended = p.WaitExit(timeout);
    if (output) *output = p.Stdout() + p.Stderr();
    return ended ? p.ExitCode() : -1;
}

// The programs under test talk to avahi through libdbus, whose own lock order ThreadSanitizer
// reports (see the file); their children inherit the suppression.
inline const bool kLibdbusSuppressed = [] {
    const char* existing = std::getenv("TSAN_OPTIONS");
    const std::string options = (existing ? std::string(existing) + " " : std::string()) +
                                "suppressions=" + SourcePath("tests/e2e/libdbus.tsan.supp");
    return ::setenv("TSAN_OPTIONS", options.c_str(), 1) == 0;
}();

class MdnsSide {
public:
    // `ifname` and `address` (with its prefix) are this side's end of the veth pair;
    // `hostName` the name its avahi-daemon takes.
    MdnsSide(std::string hostName, std::string ifname, std::string address)
        : hostName_(std::move(hostName)), ifname_(std::move(ifname)), address_(std::move(address)) {
        char dir[] = "/tmp/qxmp-mdns-XXXXXX";
        if (::mkdtemp(dir) != nullptr) dir_ = dir;
    }
    ~MdnsSide() {
        avahi_.reset();
        bus_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // The namespaces and the bus; false with `why` when they cannot be made here.
    bool Start(std::string& why) {
        const std::string unshare = FindTool("unshare"), busDaemon = FindTool("dbus-daemon");
        if (dir_.empty() || unshare.empty() || busDaemon.empty() || FindTool("nsenter").empty() ||
            FindTool("ip").empty()) {
            why = "needs unshare, nsenter, ip and dbus-daemon";
            return false;
        }
        Write("bus.conf", BusConfig());
        Write("avahi-daemon.conf", AvahiConfig());
        // The shell becomes the bus daemon (exec), so the holder's pid is the bus's.
        const std::string script =
            "mount -t tmpfs tmpfs /run && mkdir /run/dbus /run/avahi-daemon"
            " && ip link set lo up && exec " +
            busDaemon + " --nofork --nopidfile --print-address=1 --config-file=" + dir_ +
            "/bus.conf";
        bus_ = std::make_unique<Process>(std::vector<std::string>{
            unshare, "--net", "--mount", "--propagation", "private", FindTool("sh"), "-c", script});
        // Ready once it prints its address; a machine without namespaces ends it at once.
        WaitUntil([&] { return !bus_->Running() || bus_->Stdout().find("unix:") == 0; },
                  kStartWait);
        if (bus_->Stdout().find("unix:") != 0) {
            why = "cannot make a network and mount namespace with a D-Bus bus: " + bus_->Log(600);
            bus_.reset();
            return false;
        }
        return true;
    }

    // This side's end of a veth pair whose other end goes to `peer`, with the addresses up.
    bool LinkTo(MdnsSide& peer, std::string& why) {
        std::string out;
        if (RunToEnd(In({FindTool("ip"), "link", "add", ifname_, "type", "veth", "peer", "name",
                         peer.ifname_, "netns", std::to_string(peer.Pid())}),
                     &out) != 0) {
            why = "no veth pair: " + out;
            return false;
        }
        return Configure(why) && peer.Configure(why);
    }

    // avahi-daemon on this side, restricted to its veth end; true once it has started up.
    bool StartAvahi() {
        avahi_ = std::make_unique<Process>(
            In({FindTool("avahi-daemon"), "-f", dir_ + "/avahi-daemon.conf", "--no-drop-root",
                "--no-chroot", "--no-rlimits", "--no-proc-title"}));
        return avahi_->WaitStderrContains("Server startup complete", kStartWait);
    }
    // Stops it the way a service manager does (SIGTERM) and waits for its end.
    bool StopAvahi() {
        if (!avahi_) return true;
        avahi_->Signal(SIGTERM);
        const bool ended = avahi_->WaitExit(kExitWait);
        avahi_.reset();
        return ended;
    }
    std::string AvahiLog() const { return avahi_ ? avahi_->Log(3000) : "(no avahi-daemon)"; }

    // argv run inside this side's namespaces.
    std::vector<std::string> In(std::vector<std::string> argv) const {
        std::vector<std::string> full = {
            FindTool("nsenter"), "-t", std::to_string(Pid()), "-n", "-m", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    std::unique_ptr<Process> Spawn(std::vector<std::string> argv) const {
        return std::make_unique<Process>(In(std::move(argv)));
    }

    // The address without its prefix ("10.77.0.1").
    std::string Ip() const { return address_.substr(0, address_.find('/')); }

private:
    int Pid() const { return bus_ ? bus_->Pid() : -1; }

    bool Configure(std::string& why) {
        std::string out;
        if (RunToEnd(In({FindTool("ip"), "addr", "add", address_, "dev", ifname_}), &out) != 0 ||
            RunToEnd(In({FindTool("ip"), "link", "set", ifname_, "up"}), &out) != 0) {
            why = "cannot configure " + ifname_ + ": " + out;
            return false;
        }
        return true;
    }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name) << text;
    }

    // A bus for this test alone: anyone on it may own and call anything.
    static std::string BusConfig() {
        return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
    }

    std::string AvahiConfig() const {
        return "[server]\nhost-name=" + hostName_ + "\nallow-interfaces=" + ifname_ +
               "\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
               "[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }

    std::string hostName_, ifname_, address_;
    std::string dir_;
    std::unique_ptr<Process> bus_;  // holds the namespaces
    std::unique_ptr<Process> avahi_;
};

}  // namespace e2e
