// The IP helper and wireless calls over this machine's real network, compared with what
// getifaddrs(3) reports (an independent path to the same kernel tables).
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/System.h"
#include "platform/Win32.h"
#include "platform/net/NetworkSystem.h"

namespace {

// unique_ptr cannot delete a void pointer by default, and the blocks come from malloc, so they
// have to go back through free. The adapter entries live inside the block, so pointers to them end
// with it.
struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<void, FreeBlock>;

struct Interface {
    std::vector<std::uint8_t> mac;
    std::vector<std::pair<std::string, std::string>> ipv4;  // address, mask
    bool loopback = false;
};

// getifaddrs returns a separate entry for each address of an interface, so entries are merged by
// name. On failure the map is empty, which the adapter list test rejects before comparing
// anything.
std::map<std::string, Interface> FromGetifaddrs() {
    std::map<std::string, Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // The entry is created before the address check, so an interface without an address is
        // still counted.
        Interface& entry = out[i->ifa_name];
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
            // The hardware address length comes from the kernel and can be zero, as on a tun
            // device; the MAC is then empty.
            entry.mac.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        } else if (i->ifa_addr->sa_family == AF_INET) {
            char address[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                      address, sizeof address);
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr,
                      mask, sizeof mask);
            entry.ipv4.emplace_back(address, mask);
        }
    }
    freeifaddrs(list);
    return out;
}

class NetLinuxSystemTest : public ::testing::Test {
protected:
    // The count is checked first, so in a run with several tests UseSystem is not even called and
    // the process keeps its simulation. Skipping here also keeps the test body from running.
    void SetUp() override {
        // Choosing the real system is for the whole process; the other tests of this
        // program need the simulation. ctest runs each test in its own process.
        if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1 ||
            !platform::UseSystem(platform::SystemKind::Linux))
            GTEST_SKIP() << "runs only on its own (as ctest runs it): it puts the process on "
                            "the real system";
    }

    // Follows the two-step size protocol: a call with no buffer must answer ERROR_BUFFER_OVERFLOW
    // and store the size needed, then a second call fills a block of that size. Any other first
    // answer gives null without a test failure, so callers decide whether an empty result is
    // acceptable; a failing second call is recorded as a failure.
    static Block Call(ULONG (*query)(void*, ULONG*)) {
        ULONG size = 0;
        ULONG result = query(nullptr, &size);
        if (result != ERROR_BUFFER_OVERFLOW) return nullptr;
        Block block(std::malloc(size));
        result = query(block.get(), &size);
        EXPECT_EQ(result, ERROR_SUCCESS);
        return result == ERROR_SUCCESS ? std::move(block) : nullptr;
    }
    static ULONG InfoQuery(void* b, ULONG* s) {
        return GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(b), s);
    }
    // Adapts the call to the signature Call expects. AF_INET narrows the addresses, while
    // interfaces without IPv4 are still expected in the list.
    static ULONG AddressQuery(void* b, ULONG* s) {
        return GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                    static_cast<PIP_ADAPTER_ADDRESSES>(b), s);
    }
};

// Keeps the low byte of each character, which is exact for ASCII interface names.
std::string Narrow(const WCHAR* w) {
    std::string s;
    for (; *w; ++w) s += static_cast<char>(*w);
    return s;
}

TEST_F(NetLinuxSystemTest, AdapterListMatchesGetifaddrsWithoutLoopback) {
    const auto expected = FromGetifaddrs();
    ASSERT_FALSE(expected.empty());
    Block addresses = Call(AddressQuery);
    ASSERT_TRUE(addresses);
    // The older adapter list carries no interface name, so this map, filled from the address list,
    // joins the two through the adapter name they share.
    std::map<std::string, std::string> nameByAdapter;  // adapter name -> interface name
    for (auto* a = static_cast<const IP_ADAPTER_ADDRESSES*>(addresses.get()); a; a = a->Next) {
        const std::string ifname = Narrow(a->FriendlyName);
        EXPECT_EQ(a->AdapterName,
                  platform::net::FormatGuid(platform::net::InterfaceGuidFromName(ifname)));
        EXPECT_EQ(a->IfIndex, if_nametoindex(ifname.c_str())) << ifname;
        nameByAdapter[a->AdapterName] = ifname;
    }
    EXPECT_EQ(nameByAdapter.size(), expected.size());  // every interface, loopback included

    // The result is not asserted: on a machine with loopback alone it may be null, the loop then
    // runs zero times, and the final count still has to match.
    Block info = Call(InfoQuery);
    std::size_t listed = 0;
    for (auto* e = static_cast<const IP_ADAPTER_INFO*>(info.get()); e; e = e->Next, ++listed) {
        // Must stop the test on a miss, because the subscript on the next line would otherwise
        // insert an empty name.
        ASSERT_EQ(nameByAdapter.count(e->AdapterName), 1u) << e->AdapterName;
        const std::string ifname = nameByAdapter[e->AdapterName];
        SCOPED_TRACE(ifname);
        const Interface& want = expected.at(ifname);
        EXPECT_FALSE(want.loopback);
        EXPECT_EQ(e->Index, if_nametoindex(ifname.c_str()));
        EXPECT_EQ(std::vector<std::uint8_t>(e->Address, e->Address + e->AddressLength), want.mac);
        if (want.ipv4.empty()) {
            // An adapter without IPv4 still has an address node, holding the all-zero text.
            EXPECT_STREQ(e->IpAddressList.IpAddress.String, "0.0.0.0");
        } else {
            EXPECT_EQ(e->IpAddressList.IpAddress.String, want.ipv4.front().first);
            EXPECT_EQ(e->IpAddressList.IpMask.String, want.ipv4.front().second);
        }
    }
    std::size_t nonLoopback = 0;
    for (const auto& kv : expected) nonLoopback += kv.second.loopback ? 0 : 1;
    EXPECT_EQ(listed, nonLoopback);
}

TEST_F(NetLinuxSystemTest, LoopbackHasAnOperationalRow) {
    MIB_IFROW row;
    std::memset(&row, 0, sizeof row);
    // The index is the input that selects the row; the rest is zeroed and filled by GetIfEntry.
    // if_nametoindex returns 0 for an unknown name, hence the check before the call.
    row.dwIndex = if_nametoindex("lo");
    ASSERT_NE(row.dwIndex, 0u);
    ASSERT_EQ(GetIfEntry(&row), NO_ERROR);
    EXPECT_EQ(row.dwType, IF_TYPE_SOFTWARE_LOOPBACK);
    // Linux commonly reports the loopback state as unknown, so this depends on the carrier flag
    // being taken into account.
    EXPECT_EQ(row.dwOperStatus, static_cast<DWORD>(IF_OPER_STATUS_OPERATIONAL));
}

TEST_F(NetLinuxSystemTest, WirelessInterfacesAreThoseWithAWirelessPhy) {
    std::size_t phys = 0;
    for (const auto& kv : FromGetifaddrs()) {
        struct stat st {};
        // The kernel provides this sysfs entry for interfaces backed by a wireless phy, so its
        // existence is a test independent of the wireless calls.
        if (stat(("/sys/class/net/" + kv.first + "/phy80211").c_str(), &st) == 0) ++phys;
    }
    DWORD version = 0;
    HANDLE handle = nullptr;
    ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &handle), ERROR_SUCCESS);
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    ASSERT_EQ(WlanEnumInterfaces(handle, nullptr, &list), ERROR_SUCCESS);
    // A machine without wireless hardware must still get a list, with zero items, rather than a
    // null pointer.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->dwNumberOfItems, phys);
    // The list was allocated by the wireless call, so it goes back through WlanFreeMemory and not
    // free.
    WlanFreeMemory(list);
    EXPECT_EQ(WlanCloseHandle(handle, nullptr), ERROR_SUCCESS);
}

}  // namespace
