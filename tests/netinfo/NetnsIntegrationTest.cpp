// NetworkUtils::GetNetworks over the real Linux system, inside a network namespace built
// for the test, compared record by record with what iproute2 (`ip -j link / addr / route`)
// reports for the same interfaces; then the namespace changes and the next enumeration
// must follow. Needs root (to create the namespace); skips with the reason otherwise.
//
// The enumeration runs on a thread that has entered the namespace. The Linux network
// system opens its sockets on first use, so they belong to the namespace for the rest of
// this process: this file holds a single test, and ctest runs it in its own process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netinfo/NetnsJson.h"
#include "netinfo/NetworkUtils.h"
#include "platform/System.h"
#include "platform/linux/LinuxNetwork.h"
#include "platform/net/NetworkSystem.h"

namespace {

using netnsjson::Value;

struct Command {
    int status = -1;
    std::string output;
};

Command Run(const std::string& command) {
    Command result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

bool ReadJson(const std::string& command, Value& out) {
    const Command c = Run(command);
    std::string error;
    if (c.status != 0 || !netnsjson::Parse(c.output, out, error)) {
        ADD_FAILURE() << command << ": " << c.output << error;
        return false;
    }
    return true;
}

std::string MaskText(std::uint32_t mask) {
    return platform::net::FormatIpv4(mask);
}

std::string PrefixMaskText(int prefix) {
    const std::uint32_t host = prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
    return platform::net::FormatIpv4(htonl(host));
}

// What a record must say, derived only from iproute2's view and the test's lease files.
struct Expected {
    std::uint32_t index = 0;
    std::string ifname;
    bool connected = false;
    std::string mac;
    std::string ip;
    std::string mask;
    std::vector<std::string> gateways;
    std::string name;
    std::vector<std::string> dhcpServers;
};

struct Lease {
    std::string suffix;
    std::string server;
};

class Namespace {
public:
    Namespace() {
        std::random_device seed;
        name_ = "qxnet-" + std::to_string(getpid()) + "-" + std::to_string(seed() % 100000);
    }
    ~Namespace() {
        if (tunFd_ >= 0) close(tunFd_);
        if (created_) Run("ip netns del " + name_);
        if (!stateRoot_.empty()) Run("rm -rf '" + stateRoot_ + "'");
        platform::linuxsys::SetStateFileRoot("/");
    }

    bool Create(std::string& why) {
        const Command c = Run("ip netns add " + name_);
        if (c.status != 0) {
            why = "cannot create a network namespace: " + c.output;
            return false;
        }
        created_ = true;
        char root[] = "/tmp/qxnetns-XXXXXX";
        if (!mkdtemp(root)) {
            why = "no temporary directory";
            return false;
        }
        stateRoot_ = root;
        return true;
    }

    // `ip -n <ns> <args>`; true on success.
    bool Ip(const std::string& args, std::string* output = nullptr) {
        const Command c = Run("ip -n " + name_ + " " + args);
        if (output) *output = c.output;
        EXPECT_EQ(c.status, 0) << "ip " << args << ": " << c.output;
        return c.status == 0;
    }
    bool TryIp(const std::string& args, std::string& output) {
        const Command c = Run("ip -n " + name_ + " " + args);
        output = c.output;
        return c.status == 0;
    }

    // Runs fn on a thread that has entered the namespace.
    template <class Fn>
    bool Inside(Fn fn) {
        bool entered = false;
        std::thread t([&] {
            const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) fn();
        });
        t.join();
        return entered;
    }

    // A tun device held open by this process, so it has carrier ("unknown", running).
    bool CreateAttachedTun(const std::string& ifname) {
        return Inside([&] {
                   const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
                   if (fd < 0) return;
                   ifreq request{};
                   request.ifr_flags = IFF_TUN | IFF_NO_PI;
                   std::strncpy(request.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
                   if (ioctl(fd, TUNSETIFF, &request) < 0) {
                       close(fd);
                       return;
                   }
                   tunFd_ = fd;
               }) &&
               tunFd_ >= 0;
    }

    void WriteStateFile(const std::string& relative, const std::string& text, bool append = false) {
        const std::string path = stateRoot_ + "/" + relative;
        Run("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
        std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
        out << text;
    }

    const std::string& name() const { return name_; }
    const std::string& stateRoot() const { return stateRoot_; }

private:
    std::string name_;
    std::string stateRoot_;
    bool created_ = false;
    int tunFd_ = -1;
};

std::vector<Expected> FromIproute2(Namespace& ns, const std::map<std::string, Lease>& leases) {
    std::vector<Expected> out;
    Value links, addresses, routes;
    if (!ReadJson("ip -n " + ns.name() + " -j link show", links) ||
        !ReadJson("ip -n " + ns.name() + " -j -4 addr show", addresses) ||
        !ReadJson("ip -n " + ns.name() + " -j -4 route show table main", routes))
        return out;
    for (const Value& link : links.items) {
        if (link["link_type"].text == "loopback") continue;
        Expected e;
        e.ifname = link["ifname"].text;
        e.index = static_cast<std::uint32_t>(link["ifindex"].number);
        const std::string& state = link["operstate"].text;
        const Value& flags = link["flags"];
        e.connected = state == "UP" ||
                      (state == "UNKNOWN" && flags.Contains("UP") && flags.Contains("LOWER_UP"));
        if (link["link_type"].text == "ether") e.mac = link["address"].text;
        for (const Value& a : addresses.items) {
            if (a["ifname"].text != e.ifname) continue;
            for (const Value& info : a["addr_info"].items) {
                if (info["family"].text != "inet" || !e.ip.empty()) continue;
                e.ip = info["local"].text;
                e.mask = PrefixMaskText(static_cast<int>(info["prefixlen"].number));
            }
        }
        if (e.ip.empty()) continue;  // address-less interfaces give no record
        std::vector<std::pair<double, std::string>> gateways;
        for (const Value& r : routes.items)
            if (r["dst"].text == "default" && r["dev"].text == e.ifname && r.Has("gateway"))
                gateways.emplace_back(r["metric"].number, r["gateway"].text);
        std::stable_sort(gateways.begin(), gateways.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& g : gateways) e.gateways.push_back(g.second);
        auto lease = leases.find(e.ifname);
        e.name = lease != leases.end() ? lease->second.suffix : e.ifname;
        if (lease != leases.end()) e.dhcpServers.push_back(lease->second.server);
        out.push_back(e);
    }
    return out;
}

void ExpectMatches(const NetworkInfoList& list, const std::vector<Expected>& expected) {
    EXPECT_TRUE(list.wireless.empty());
    ASSERT_EQ(list.wired.size(), expected.size());
    auto record = list.wired.begin();
    for (const Expected& e : expected) {
        const NetworkInfo& r = *record++;
        SCOPED_TRACE(e.ifname);
        EXPECT_EQ(r.index, e.index);
        EXPECT_EQ(r.connected, e.connected);
        EXPECT_EQ(r.type, 0);
        EXPECT_EQ(r.mac, e.mac);
        EXPECT_EQ(r.ip, e.ip);
        EXPECT_EQ(r.localIp, e.ip);
        EXPECT_EQ(MaskText(r.mask), e.mask);
        EXPECT_EQ(r.gateways, e.gateways);
        EXPECT_EQ(r.adapterName,
                  platform::net::FormatGuid(platform::net::InterfaceGuidFromName(e.ifname)));
        EXPECT_EQ(r.name, e.name);
        EXPECT_EQ(r.dhcpServers, e.dhcpServers);
    }
}

// Link states settle asynchronously after `ip link set`: wait for iproute2 to show them.
bool WaitForStates(Namespace& ns, const std::map<std::string, std::string>& states) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        Value links;
        if (!ReadJson("ip -n " + ns.name() + " -j link show", links)) return false;
        bool all = true;
        for (const auto& want : states) {
            bool seen = false;
            for (const Value& link : links.items)
                if (link["ifname"].text == want.first && link["operstate"].text == want.second)
                    seen = true;
            all = all && seen;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

const NetworkInfo* Find(const NetworkInfoList& list, std::uint32_t index) {
    for (const NetworkInfo& r : list.wired)
        if (r.index == index) return &r;
    return nullptr;
}

std::uint32_t IndexOf(const std::vector<Expected>& expected, const std::string& ifname) {
    for (const Expected& e : expected)
        if (e.ifname == ifname) return e.index;
    return 0;
}

TEST(NetnsIntegrationTest, EnumerationMatchesIproute2AndFollowsChanges) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    // Choosing the real system is for the whole process; the other tests of this program
    // need the simulation. ctest runs each test in its own process.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1 ||
        !platform::UseSystem(platform::SystemKind::Linux))
        GTEST_SKIP()
            << "runs only on its own (as ctest runs it): it puts the process on the real system";
    Namespace ns;
    std::string why;
    if (!ns.Create(why)) GTEST_SKIP() << why;
    std::string output;
    if (!ns.TryIp("link add qxv0 address 02:51:00:00:00:01 type veth peer name qxv1 address "
                  "02:51:00:00:00:02",
                  output))
        GTEST_SKIP() << "no veth support: " << output;
    if (!ns.TryIp("tuntap add dev qxt1 mode tun", output) || !ns.CreateAttachedTun("qxt0"))
        GTEST_SKIP() << "no tun support: " << output;

    // qxv0/qxv1: a connected veth pair, qxv0 with the default route, qxv1 with a secondary
    // address; qxv2 up but its peer qxv3 down and address-less; qxt0 a running tun with a
    // second default route; qxt1 a tun nobody holds (no carrier).
    ASSERT_TRUE(
        ns.Ip("link add qxv2 address 02:51:00:00:00:03 type veth peer name qxv3 address "
              "02:51:00:00:00:04"));
    for (const char* args :
         {"link set lo up", "addr add 10.77.1.2/24 dev qxv0", "addr add 10.77.9.9/16 dev qxv1",
          "addr add 10.77.9.10/16 dev qxv1", "addr add 10.55.0.2/28 dev qxv2",
          "addr add 10.66.0.1/24 dev qxt0", "addr add 10.67.0.1/24 dev qxt1", "link set qxv0 up",
          "link set qxv1 up", "link set qxv2 up", "link set qxt0 up", "link set qxt1 up",
          "route add default via 10.77.1.1 dev qxv0",
          "route add default via 10.66.0.254 dev qxt0 metric 300"})
        ASSERT_TRUE(ns.Ip(args));
    ASSERT_TRUE(WaitForStates(ns, {{"qxv0", "UP"}, {"qxv1", "UP"}, {"qxt0", "UNKNOWN"}}));

    // DHCP facts recorded the way systemd-networkd and dhclient record them.
    std::vector<Expected> before = FromIproute2(ns, {});
    const std::uint32_t qxv0 = IndexOf(before, "qxv0");
    ASSERT_NE(qxv0, 0u);
    ns.WriteStateFile("run/systemd/netif/leases/" + std::to_string(qxv0),
                      "ADDRESS=10.77.1.2\nSERVER_ADDRESS=10.77.1.1\nDOMAINNAME=lab.example\n");
    ns.WriteStateFile(
        "var/lib/dhcp/dhclient.qxt0.leases",
        "lease {\n  interface \"qxt0\";\n  fixed-address 10.66.0.1;\n"
        "  option dhcp-server-identifier 10.66.0.253;\n  option domain-name \"tun.example\";\n}\n");
    platform::linuxsys::SetStateFileRoot(ns.stateRoot());
    std::map<std::string, Lease> leases = {{"qxv0", {"lab.example", "10.77.1.1"}},
                                           {"qxt0", {"tun.example", "10.66.0.253"}}};

    NetworkInfoList first;
    ASSERT_TRUE(ns.Inside([&] { NetworkUtils::GetNetworks(first, nullptr, nullptr); }));
    before = FromIproute2(ns, leases);
    {
        SCOPED_TRACE("first enumeration");
        ExpectMatches(first, before);
    }
    // The comparison above must not pass vacuously: the namespace's facts as designed.
    ASSERT_EQ(first.wired.size(), 5u);  // qxv0 qxv1 qxv2 qxt0 qxt1; lo and qxv3 absent
    const NetworkInfo* v0 = Find(first, qxv0);
    ASSERT_NE(v0, nullptr);
    EXPECT_TRUE(v0->connected);
    EXPECT_EQ(v0->mac, "02:51:00:00:00:01");
    EXPECT_EQ(v0->gateways, std::vector<std::string>{"10.77.1.1"});
    EXPECT_EQ(v0->name, "lab.example");
    const NetworkInfo* t0 = Find(first, IndexOf(before, "qxt0"));
    ASSERT_NE(t0, nullptr);
    EXPECT_TRUE(t0->connected);
    EXPECT_EQ(t0->mac, "");
    EXPECT_EQ(t0->gateways, std::vector<std::string>{"10.66.0.254"});
    EXPECT_FALSE(Find(first, IndexOf(before, "qxt1"))->connected);
    EXPECT_FALSE(Find(first, IndexOf(before, "qxv2"))->connected);
    EXPECT_EQ(Find(first, IndexOf(before, "qxv1"))->ip, "10.77.9.9");

    // Change the namespace: qxv3 gets an address and comes up (so qxv2 connects), qxv1 goes
    // down (so qxv0 loses its peer), the tun's route goes, and dhclient renews in place.
    for (const char* args : {"addr add 10.77.3.3/24 dev qxv3", "link set qxv3 up",
                             "link set qxv1 down", "route del default via 10.66.0.254 dev qxt0"})
        ASSERT_TRUE(ns.Ip(args));
    ns.WriteStateFile("var/lib/dhcp/dhclient.qxt0.leases",
                      "lease {\n  interface \"qxt0\";\n  fixed-address 10.66.0.1;\n"
                      "  option dhcp-server-identifier 10.66.0.252;\n  option domain-name "
                      "\"renewed.example\";\n}\n",
                      true);
    leases["qxt0"] = {"renewed.example", "10.66.0.252"};
    ASSERT_TRUE(WaitForStates(
        ns, {{"qxv2", "UP"}, {"qxv3", "UP"}, {"qxv1", "DOWN"}, {"qxv0", "LOWERLAYERDOWN"}}));

    NetworkInfoList second;
    ASSERT_TRUE(ns.Inside([&] { NetworkUtils::GetNetworks(second, nullptr, nullptr); }));
    const std::vector<Expected> after = FromIproute2(ns, leases);
    {
        SCOPED_TRACE("after the changes");
        ExpectMatches(second, after);
    }
    ASSERT_EQ(second.wired.size(), 6u);
    const NetworkInfo* v3 = Find(second, IndexOf(after, "qxv3"));
    ASSERT_NE(v3, nullptr);
    EXPECT_TRUE(v3->connected);
    EXPECT_EQ(v3->ip, "10.77.3.3");
    EXPECT_TRUE(Find(second, IndexOf(after, "qxv2"))->connected);
    EXPECT_FALSE(Find(second, IndexOf(after, "qxv1"))->connected);
    EXPECT_FALSE(Find(second, qxv0)->connected);
    t0 = Find(second, IndexOf(after, "qxt0"));
    EXPECT_TRUE(t0->gateways.empty());
    EXPECT_EQ(t0->name, "renewed.example");
    EXPECT_EQ(t0->dhcpServers, std::vector<std::string>{"10.66.0.252"});
}

}  // namespace
