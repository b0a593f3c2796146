// One NetworkUtils::GetNetworks on this machine's real network, beside a bare
// getifaddrs() + freeifaddrs() in the same run: the floor of what reading the adapter
// tables costs. Steady state is the refresh case (the system unchanged since the last
// call); the cold case makes the Linux seam dump the kernel tables again first, as after
// a change. The state-file case reads a resolver's, networkd's and dhclient's files as a
// DHCP-configured host keeps them (watched, and read again only when one changes).
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "netinfo/NetworkUtils.h"
#include "platform/System.h"
#include "platform/linux/LinuxNetwork.h"

namespace {

void BM_Getifaddrs(benchmark::State& state) {
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            state.SkipWithError("getifaddrs failed");
            break;
        }
        benchmark::DoNotOptimize(list);
        freeifaddrs(list);
    }
}
BENCHMARK(BM_Getifaddrs);

void BM_GetNetworks(benchmark::State& state) {
    platform::UseSystem(platform::SystemKind::Linux);
    std::size_t records = 0;
    for (auto _ : state) {
        NetworkInfoList list;
        NetworkUtils::GetNetworks(list, nullptr, nullptr);
        records = list.wired.size() + list.wireless.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_GetNetworks);

void BM_GetNetworksAfterChange(benchmark::State& state) {
    platform::UseSystem(platform::SystemKind::Linux);
    for (auto _ : state) {
        platform::linuxsys::DropAdapterSnapshot();
        NetworkInfoList list;
        NetworkUtils::GetNetworks(list, nullptr, nullptr);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_GetNetworksAfterChange);

// A root laid out like a DHCP-configured host's: resolved and networkd per-link files and
// lease, and a dhclient lease file after a few renewals.
std::string MakeStateRoot() {
    char pattern[] = "/tmp/qx-state-root-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    for (const char* dir : {"/run/systemd/resolve/netif", "/run/systemd/netif/links",
                            "/run/systemd/netif/leases", "/var/lib/dhcp"})
        if (std::system(("mkdir -p " + root + dir).c_str()) != 0) return std::string();
    for (int link = 1; link <= 3; ++link) {
        const std::string index = std::to_string(link);
        std::ofstream(root + "/run/systemd/resolve/netif/" + index)
            << "# This is private data. Do not parse.\nLLMNR=yes\nMDNS=no\nDNSSEC=no\n"
               "SERVERS=192.168.1.1\nDOMAINS=lan example.com\n";
        std::ofstream(root + "/run/systemd/netif/links/" + index)
            << "# This is private data. Do not parse.\nADMIN_STATE=configured\n"
               "OPER_STATE=routable\nNETWORK_FILE=/etc/systemd/network/eth.network\n"
               "DNS=192.168.1.1\nDOMAINS=lan\n";
        std::ofstream(root + "/run/systemd/netif/leases/" + index)
            << "# This is private data. Do not parse.\nADDRESS=192.168.1." << 20 + link
            << "\nNETMASK=255.255.255.0\nROUTER=192.168.1.1\nSERVER_ADDRESS=192.168.1.1\n"
               "LIFETIME=86400\nDNS=192.168.1.1\nDOMAINNAME=lan\n";
    }
    std::ofstream dhclient(root + "/var/lib/dhcp/dhclient.eth0.leases");
    for (int renewal = 0; renewal < 20; ++renewal)
        dhclient << "lease {\n  interface \"eth0\";\n  fixed-address 192.168.1.21;\n"
                    "  option subnet-mask 255.255.255.0;\n  option routers 192.168.1.1;\n"
                    "  option dhcp-lease-time 86400;\n  option dhcp-server-identifier "
                    "192.168.1.1;\n  option domain-name \"lan\";\n  renew 4 2027/01/07 "
                    "10:00:00;\n  rebind 4 2027/01/07 20:00:00;\n  expire 5 2027/01/08 "
                    "01:00:00;\n}\n";
    return root;
}

void BM_GetNetworksWithStateFiles(benchmark::State& state) {
    platform::UseSystem(platform::SystemKind::Linux);
    const std::string root = MakeStateRoot();
    if (root.empty()) {
        state.SkipWithError("cannot lay out the state files");
        return;
    }
    platform::linuxsys::SetStateFileRoot(root);
    for (auto _ : state) {
        NetworkInfoList list;
        NetworkUtils::GetNetworks(list, nullptr, nullptr);
        benchmark::DoNotOptimize(list);
    }
    platform::linuxsys::SetStateFileRoot("/");
    if (std::system(("rm -rf " + root).c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_GetNetworksWithStateFiles);

}  // namespace

BENCHMARK_MAIN();
