// The simulated network: the world that GetAdaptersInfo, GetIfEntry, GetAdaptersAddresses
// and the Wlan* calls report while platform::CurrentSystem() is SystemKind::Simulated.
// Tests (and qxmp-host --simulate, from a scenario file) set it up and change it while the
// code under test runs.
//
// The world is two tables:
// - adapters, in the order the system reports them (the loopback adapter is one whose
//   type is IF_TYPE_SOFTWARE_LOOPBACK: GetAdaptersInfo leaves it out, GetAdaptersAddresses
//   lists it, GetIfEntry answers for it);
// - wireless interfaces, each with the networks it sees. Give a wireless interface the GUID
//   whose FormatGuid text is its adapter's adapterName, or the enumeration will not join
//   them (which is itself a case worth testing).
// Adapter fields: see platform::net::Adapter. Addresses are in network byte order; the
// Parse helpers below turn texts ("192.168.1.10/24", "00:1a:2b:3c:4d:5e") into them.
//
// Faults and observation: FailNext makes the next calls of one function fail with a given
// error; GrowAdaptersOnRetry makes the adapter list grow between a caller's size query and
// its second GetAdaptersInfo call; SetCallHook runs a function at the start of every call
// (to change the world between two calls, or to delay one); CallCount counts the calls.
//
// Every function may be called from any thread. The call hook runs on the calling thread
// with no lock held, so it may call the functions of this class. Reset() gives each test
// an empty world; client handles that WlanOpenHandle gave out stay valid across it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/NetworkSystem.h"

namespace platform {
namespace sim {

class SimNetwork {
public:
    // Empty tables, no faults, no hook, counters at zero.
    static void Reset();

    static void SetAdapters(std::vector<net::Adapter> adapters);
    static void AddAdapter(net::Adapter adapter);  // at the end of the system's order
    // Changes the first adapter with this index; false when there is none.
    static bool UpdateAdapter(std::uint32_t index,
                              const std::function<void(net::Adapter&)>& change);
    static bool RemoveAdapter(std::uint32_t index);  // the first with this index
    static std::vector<net::Adapter> Adapters();

    static void SetWirelessInterfaces(std::vector<net::WirelessInterface> interfaces);
    // Changes the interface with this GUID; false when there is none.
    static bool UpdateWirelessInterface(const GUID& guid,
                                        const std::function<void(net::WirelessInterface&)>& change);

    // The next `times` calls of `call` fail with `error` (ERROR_SUCCESS is not a fault).
    // A later FailNext for the same call replaces the earlier one.
    static void FailNext(net::NetCall call, int times, DWORD error);
    // The next GetAdaptersInfo call is answered as the table stands; just before the call
    // after it, `extra` is appended, so a caller that sized its buffer with the first call
    // finds it too small on the second.
    static void GrowAdaptersOnRetry(net::Adapter extra);
    // Runs at the start of every call of the seam, before faults apply; empty to remove.
    static void SetCallHook(std::function<void(net::NetCall)> hook);
    // Calls of `call` since the last Reset (failed ones included).
    static int CallCount(net::NetCall call);

    // "a.b.c.d/len" (len 0..32) or "a.b.c.d" (len 32).
    static bool ParsePrefix(const std::string& text, net::Ipv4Prefix& out);
    // Hex bytes separated by ':' or '-', at most 8 ("" gives no bytes).
    static bool ParseMac(const std::string& text, std::vector<std::uint8_t>& out);
};

// The seam implementation behind SimNetwork (used by net::CurrentNetworkSystem).
net::NetworkSystem& SimNetworkSystem();

}  // namespace sim
}  // namespace platform
