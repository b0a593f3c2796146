// One NetworkUtils::GetNetworks on this machine's real network, beside a bare
// getifaddrs() + freeifaddrs() in the same run: the floor of what reading the adapter
// tables costs. Steady state is the refresh case (the system unchanged since the last
// call); the cold case makes the Linux seam dump the kernel tables again first, as after
// a change.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>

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

}  // namespace

BENCHMARK_MAIN();
