// The IP helper calls over the simulated network: buffer protocols, the entries they
// write, the loopback rule, interface rows, prefix masks, and the simulation's own knobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/SimNetworkWorld.h"
#include "platform/System.h"
#include "platform/Win32.h"

using platform::net::NetCall;
using platform::sim::SimNetwork;
using simnet::SimAdapter;

namespace {

// A default-deleted `unique_ptr<void>` does not compile, so this deleter supplies the release. The
// blocks come from `std::malloc`, which must be paired with `std::free`; nothing is destroyed
// because the records in them are plain C data.
struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<void, FreeBlock>;

// Runs each test against the simulated adapters and wraps the two-call buffer protocol. The
// simulation's state is reached through static functions and outlives a fixture object, so it is
// cleared on both sides of a test.
class NetIpHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on if the
        // simulated system cannot be selected. The tests count on the Reset that follows for an
        // empty adapter table and call counts at zero.
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        SimNetwork::Reset();
    }
    // Runs after a failed test too, so adapters or pending faults do not leak into the next one.
    void TearDown() override { SimNetwork::Reset(); }

    // The size GetAdaptersInfo asks for, then the filled block of exactly that size.
    static Block AdaptersInfo(ULONG& size) {
        // Zero with a null buffer makes the first call a pure size query. `size` is an in/out
        // reference: the second call receives the reported size, and the caller can use it later
        // to check bounds. The checks are EXPECT because ASSERT needs a function returning void.
        // Pointers read from the block are valid only while the returned Block lives.
        size = 0;
        EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
        Block block(std::malloc(size));
        EXPECT_EQ(GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(block.get()), &size),
                  ERROR_SUCCESS);
        return block;
    }
    // The same two steps for GetAdaptersAddresses, always for AF_INET with prefixes. The size
    // stays local, so a test that needs it has to query it itself.
    static Block AdaptersAddresses() {
        ULONG size = 0;
        EXPECT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size),
                  ERROR_BUFFER_OVERFLOW);
        Block block(std::malloc(size));
        EXPECT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                       static_cast<PIP_ADAPTER_ADDRESSES>(block.get()), &size),
                  ERROR_SUCCESS);
        return block;
    }
};

std::vector<std::string> Chain(const IP_ADDR_STRING& head, bool masks = false) {
    std::vector<std::string> out;
    for (const IP_ADDR_STRING* n = &head; n; n = n->Next)
        out.push_back(masks ? n->IpMask.String : n->IpAddress.String);
    return out;
}

TEST_F(NetIpHelperTest, AdaptersInfoArgumentAndEmptyCases) {
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // The table is still empty here, which is reported as "no data" and not as a size of zero.
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
    SimNetwork::SetAdapters({SimAdapter(1).Loopback().Ip("127.0.0.1/8")});
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);  // loopback alone is nothing
    SimNetwork::AddAdapter(SimAdapter(2));
    // A null buffer is accepted as a size query only while the stated size is too small. Claiming
    // 100000 bytes at a null address is an argument error, and an adapter has to exist first or
    // the answer would be ERROR_NO_DATA.
    size = 100000;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_INVALID_PARAMETER);
}

TEST_F(NetIpHelperTest, AdaptersInfoReportsTheExactSizeAndFillsOnlyWhenItFits) {
    SimNetwork::SetAdapters({SimAdapter(2).Ip("10.0.0.2/24").Ip("10.0.0.3/24").Gateway("10.0.0.1"),
                             SimAdapter(3).Ip("10.1.0.2/16").Dhcp("10.1.0.1").Dhcp("10.1.0.9")});
    // The first node of each list sits inside the entry, so only later nodes cost extra. Adapter 2
    // adds one for its second address, its single gateway adds none, and adapter 3 adds one for
    // its second DHCP server: two entries plus two nodes.
    const ULONG expected = 2 * sizeof(IP_ADAPTER_INFO) + 2 * sizeof(IP_ADDR_STRING);
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, expected);

    // The 0xCC fill marks untouched bytes. The 64 bytes beyond `expected` are a guard area that
    // shows a write past the end without corrupting other memory.
    std::vector<unsigned char> buffer(expected + 64, 0xCC);
    // One byte short is the tightest failing case. The call must put the full requirement back
    // into `size`, so that a caller can retry with it.
    size = expected - 1;
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, expected);
    EXPECT_EQ(buffer[0], 0xCC);  // nothing written into a buffer that is too small

    size = expected;
    ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(buffer[expected], 0xCC);  // and nothing past the size it asked for
}

TEST_F(NetIpHelperTest, OneEntryBufferOf648BytesHoldsAnAdapterOnlyWhenItsChainsFit) {
    // Chains beyond their first node take space after the entries. Whether the first buffer
    // holds them depends on the system's record sizes (Windows' IP_ADAPTER_INFO alone is 704
    // bytes on 64-bit, so there nothing fits and the caller retries with the size reported).
    const ULONG first = 648;
    for (int extraNodes : {0, 1, 2, 3}) {
        SCOPED_TRACE(extraNodes);
        SimAdapter adapter(2);
        adapter.Ip("10.0.0.2/24");
        // These gateways plus the one added below make `extraNodes + 1` in all. The first uses the
        // node inside the entry, so exactly `extraNodes` nodes fall after it.
        for (int i = 0; i < extraNodes; ++i) adapter.Gateway("10.0.0." + std::to_string(10 + i));
        adapter.Gateway("10.0.0.100");
        SimNetwork::SetAdapters({adapter});
        // With records of 560 and 40 bytes, two extra nodes need 560 + 80 = 640 and fit in 648,
        // while three need 680 and do not.
        const ULONG needed = sizeof(IP_ADAPTER_INFO) + extraNodes * sizeof(IP_ADDR_STRING);
        const bool fits = needed <= first;
#ifndef _WIN32
        EXPECT_EQ(fits, extraNodes <= 2);  // this layer's records: 560 and 40 bytes
#endif
        ULONG size = first;
        Block block(std::malloc(first));
        const ULONG result = GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(block.get()), &size);
        EXPECT_EQ(result, fits ? ERROR_SUCCESS : ERROR_BUFFER_OVERFLOW);
        if (!fits) {
            EXPECT_EQ(size, needed);
        }
    }
}

TEST_F(NetIpHelperTest, AdaptersInfoEntriesCarryTheAdapterInSystemOrderWithoutLoopback) {
    SimNetwork::SetAdapters({SimAdapter(1).Loopback().Ip("127.0.0.1/8"),
                             SimAdapter(5)
                                 .Mac("00:1a:2b:3c:4d:5e")
                                 .Ip("192.168.1.10/24")
                                 .Ip("192.168.1.11/25")
                                 .Gateway("192.168.1.1")
                                 .Gateway("192.168.1.254")
                                 .Dhcp("192.168.1.2"),
                             SimAdapter(3).Wireless().MacBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})});
    ULONG size = 0;
    Block block = AdaptersInfo(size);
    const auto* first = static_cast<const IP_ADAPTER_INFO*>(block.get());
    ASSERT_NE(first->Next, nullptr);
    const IP_ADAPTER_INFO* second = first->Next;
    EXPECT_EQ(second->Next, nullptr);

    EXPECT_EQ(first->Index, 5u);
    EXPECT_EQ(first->ComboIndex, 5u);
    EXPECT_STREQ(first->AdapterName, simnet::AdapterNameForIndex(5).c_str());
    EXPECT_EQ(first->Type, IF_TYPE_ETHERNET_CSMACD);
    ASSERT_EQ(first->AddressLength, 6u);
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(std::memcmp(first->Address, mac, 6), 0);
    EXPECT_EQ(Chain(first->IpAddressList),
              (std::vector<std::string>{"192.168.1.10", "192.168.1.11"}));
    EXPECT_EQ(Chain(first->IpAddressList, true),
              (std::vector<std::string>{"255.255.255.0", "255.255.255.128"}));
    EXPECT_EQ(Chain(first->GatewayList),
              (std::vector<std::string>{"192.168.1.1", "192.168.1.254"}));
    EXPECT_EQ(Chain(first->DhcpServer), (std::vector<std::string>{"192.168.1.2"}));
    EXPECT_TRUE(first->DhcpEnabled);

    EXPECT_EQ(second->Index, 3u);
    EXPECT_EQ(second->Type, IF_TYPE_IEEE80211);
    EXPECT_EQ(second->AddressLength, 8u);  // at most MAX_ADAPTER_ADDRESS_LENGTH
    // Nothing configured reads as one "0.0.0.0" node, as the system shows it.
    EXPECT_EQ(Chain(second->IpAddressList), (std::vector<std::string>{"0.0.0.0"}));
    EXPECT_EQ(Chain(second->GatewayList), (std::vector<std::string>{"0.0.0.0"}));
    EXPECT_EQ(Chain(second->DhcpServer), (std::vector<std::string>{"0.0.0.0"}));
    EXPECT_FALSE(second->DhcpEnabled);

    // Every node lies inside the block.
    const auto* begin = static_cast<const unsigned char*>(block.get());
    for (const IP_ADAPTER_INFO* e = first; e; e = e->Next) {
        for (const IP_ADDR_STRING* n = &e->IpAddressList; n; n = n->Next) {
            const auto* p = reinterpret_cast<const unsigned char*>(n);
            EXPECT_TRUE(p >= begin && p + sizeof *n <= begin + size);
        }
    }
}

TEST_F(NetIpHelperTest, OverlongNamesAreCutToTheirFields) {
    SimNetwork::SetAdapters({SimAdapter(2).AdapterName(std::string(400, 'N'))});
    ULONG size = 0;
    Block block = AdaptersInfo(size);
    const auto* e = static_cast<const IP_ADAPTER_INFO*>(block.get());
    EXPECT_EQ(strnlen(e->AdapterName, sizeof e->AdapterName), sizeof e->AdapterName - 1);
}

TEST_F(NetIpHelperTest, IfEntryAnswersForKnownIndexesIncludingLoopback) {
    SimNetwork::SetAdapters(
        {SimAdapter(1).Loopback(), SimAdapter(4).Oper(IF_OPER_STATUS_CONNECTING)});
    EXPECT_EQ(GetIfEntry(nullptr), ERROR_INVALID_PARAMETER);
    MIB_IFROW row;
    std::memset(&row, 0, sizeof row);
    row.dwIndex = 99;
    EXPECT_EQ(GetIfEntry(&row), ERROR_NOT_FOUND);

    std::memset(&row, 0, sizeof row);
    row.dwIndex = 1;
    EXPECT_EQ(GetIfEntry(&row), NO_ERROR);
    EXPECT_EQ(row.dwType, IF_TYPE_SOFTWARE_LOOPBACK);

    std::memset(&row, 0, sizeof row);
    row.dwIndex = 4;
    ASSERT_EQ(GetIfEntry(&row), NO_ERROR);
    EXPECT_EQ(row.dwIndex, 4u);
    EXPECT_EQ(row.dwOperStatus, static_cast<DWORD>(IF_OPER_STATUS_CONNECTING));
    EXPECT_EQ(row.dwAdminStatus, MIB_IF_ADMIN_STATUS_UP);
    EXPECT_EQ(row.dwType, IF_TYPE_ETHERNET_CSMACD);
    EXPECT_EQ(row.dwPhysAddrLen, 6u);
    EXPECT_EQ(row.bPhysAddr[5], 4);
    const std::string adapterName = simnet::AdapterNameForIndex(4);
    const std::wstring name =
        L"\\DEVICE\\TCPIP_" + std::wstring(adapterName.begin(), adapterName.end());
    EXPECT_EQ(std::wstring(row.wszName), name);
}

TEST_F(NetIpHelperTest, AdaptersAddressesArgumentAndEmptyCases) {
    ULONG size = 0;
    int reserved = 0;
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, &reserved, nullptr, &size), ERROR_INVALID_PARAMETER);
    // The table is empty here as well, so this also fixes the order of checks: an unsupported
    // family is reported before the lack of adapters.
    EXPECT_EQ(GetAdaptersAddresses(AF_INET6, 0, nullptr, nullptr, &size), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), ERROR_NO_DATA);
}

TEST_F(NetIpHelperTest, AdaptersAddressesListsEveryAdapterWithWideNamesAndPrefixes) {
    // The narrow names are UTF-8: a two-byte character in the suffix, a four-byte one in the
    // friendly name, and for adapter 6 a byte that can never occur in UTF-8.
    SimNetwork::SetAdapters({SimAdapter(1).Loopback().Ip("127.0.0.1/8"),
                             SimAdapter(5)
                                 .Ip("192.168.1.10/24")
                                 .Ip("10.0.0.1/8")
                                 .Suffix("b\xC3\xBCro.example")
                                 .Friendly("LAN \xF0\x9F\x93\xB6")
                                 .Dhcp("192.168.1.2"),
                             SimAdapter(6).Friendly("bad \xFF byte")});
    ULONG size = 0;
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size),
              ERROR_BUFFER_OVERFLOW);
    const ULONG needed = size;
    std::vector<unsigned char> buffer(needed + 16, 0xCC);
    size = needed - 1;
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                   reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, needed);
    // A malloc-aligned copy for the real call.
    Block block = AdaptersAddresses();
    const auto* loop = static_cast<const IP_ADAPTER_ADDRESSES*>(block.get());
    EXPECT_EQ(loop->IfType, IF_TYPE_SOFTWARE_LOOPBACK);  // listed here, unlike GetAdaptersInfo
    const IP_ADAPTER_ADDRESSES* lan = loop->Next;
    ASSERT_NE(lan, nullptr);
    const IP_ADAPTER_ADDRESSES* other = lan->Next;
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Next, nullptr);

    EXPECT_EQ(lan->IfIndex, 5u);
    EXPECT_STREQ(lan->AdapterName, simnet::AdapterNameForIndex(5).c_str());
    EXPECT_EQ(std::wstring(lan->DnsSuffix), L"b\u00FCro.example");
    // The wide literal takes two units where wchar_t is 16 bits and one where it is 32, so the
    // conversion must follow the platform's wchar_t.
    EXPECT_EQ(std::wstring(lan->FriendlyName), L"LAN \U0001F4F6");
    EXPECT_EQ(lan->OperStatus, IfOperStatusUp);
    EXPECT_EQ(lan->Flags & IP_ADAPTER_DHCP_ENABLED, IP_ADAPTER_DHCP_ENABLED);
    const IP_ADAPTER_UNICAST_ADDRESS* u = lan->FirstUnicastAddress;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->OnLinkPrefixLength, 24);
    ASSERT_EQ(u->Address.iSockaddrLength, static_cast<int>(sizeof(sockaddr_in)));
    const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_addr.s_addr, inet_addr("192.168.1.10"));
    ASSERT_NE(u->Next, nullptr);
    EXPECT_EQ(u->Next->OnLinkPrefixLength, 8);
    EXPECT_EQ(u->Next->Next, nullptr);

    EXPECT_EQ(other->FirstUnicastAddress, nullptr);
    EXPECT_EQ(std::wstring(other->DnsSuffix), L"");
    // An invalid byte becomes one replacement character and the text after it survives.
    EXPECT_EQ(std::wstring(other->FriendlyName), L"bad \uFFFD byte");
}

TEST_F(NetIpHelperTest, ConvertLengthToIpv4MaskGivesNetworkOrderBytes) {
    struct Case {
        ULONG length;
        unsigned char bytes[4];
    };
    const Case cases[] = {{0, {0, 0, 0, 0}},
                          {1, {0x80, 0, 0, 0}},
                          {8, {0xFF, 0, 0, 0}},
                          {24, {0xFF, 0xFF, 0xFF, 0}},
                          {31, {0xFF, 0xFF, 0xFF, 0xFE}},
                          {32, {0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // A nonzero start value shows that length 0 really writes a zero mask. Comparing memory
        // rather than the integer makes the check independent of the host's byte order.
        ULONG mask = 0x12345678;
        EXPECT_EQ(ConvertLengthToIpv4Mask(c.length, &mask), NO_ERROR);
        EXPECT_EQ(std::memcmp(&mask, c.bytes, 4), 0);
    }
    ULONG mask = 0;
    EXPECT_EQ(ConvertLengthToIpv4Mask(33, &mask), ERROR_INVALID_PARAMETER);
    // INADDR_NONE has the same bits as the valid /32 mask, so only the return code tells a bad
    // length from 32.
    EXPECT_EQ(mask, INADDR_NONE);
    EXPECT_EQ(ConvertLengthToIpv4Mask(8, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(NetIpHelperTest, SimulationFaultsCountDownAndGrowthHitsTheRetry) {
    SimNetwork::SetAdapters({SimAdapter(2), SimAdapter(3)});
    // The two injected failures are used up one per call, and the third call reaches the normal
    // size query. Failed calls are counted too, hence three.
    SimNetwork::FailNext(NetCall::GetAdaptersAddresses, 2, ERROR_NOT_ENOUGH_MEMORY);
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(SimNetwork::CallCount(NetCall::GetAdaptersAddresses), 3);

    // Plays the race in which an adapter appears between sizing and filling. The block sized for
    // two entries is refused, and the new size is larger by exactly one entry because adapter 4
    // brings no extra list nodes. The added adapter then stays in the table.
    SimNetwork::GrowAdaptersOnRetry(SimAdapter(4));
    size = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    const ULONG sized = size;
    Block block(std::malloc(sized));
    EXPECT_EQ(GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(block.get()), &size),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, sized + sizeof(IP_ADAPTER_INFO));
    EXPECT_EQ(SimNetwork::Adapters().size(), 3u);
}

TEST_F(NetIpHelperTest, SnapshotsHandedOutStayUnchangedWhileTheWorldChanges) {
    SimNetwork::SetAdapters({SimAdapter(2).Ip("10.0.0.2/24")});
    std::shared_ptr<const platform::net::AdapterTable> before;
    // The shared pointer holds the table as it was at this call. Later changes must not alter that
    // table in place, since a reader may still be walking it: adapter 2 keeps its address here
    // although the update clears it.
    ASSERT_EQ(platform::sim::SimNetworkSystem().Adapters(before), ERROR_SUCCESS);
    SimNetwork::UpdateAdapter(2, [](platform::net::Adapter& a) { a.addresses.clear(); });
    SimNetwork::AddAdapter(SimAdapter(3));
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ(before->front().addresses.size(), 1u);
    // An unknown index is reported by a false return from both update and removal.
    EXPECT_FALSE(SimNetwork::UpdateAdapter(77, [](platform::net::Adapter&) {}));
    EXPECT_FALSE(SimNetwork::RemoveAdapter(77));
}

TEST_F(NetIpHelperTest, ParseHelpersAcceptOnlyWellFormedText) {
    platform::net::Ipv4Prefix p;
    EXPECT_TRUE(SimNetwork::ParsePrefix("192.168.1.10/24", p));
    EXPECT_EQ(p.address, inet_addr("192.168.1.10"));
    EXPECT_EQ(p.prefixLength, 24);
    // Without a slash the text is a single host, so the prefix length becomes 32.
    EXPECT_TRUE(SimNetwork::ParsePrefix("10.0.0.1", p));
    EXPECT_EQ(p.prefixLength, 32);
    for (const char* bad :
         {"10.0.0.1/33", "10.0.0.1/", "10.0.0/8", "10.0.0.256/8", "a.b.c.d", "10.0.0.1/2x"})
        EXPECT_FALSE(SimNetwork::ParsePrefix(bad, p)) << bad;
    std::vector<std::uint8_t> mac;
    EXPECT_TRUE(SimNetwork::ParseMac("00:1A:2b-3C:4d:5e", mac));
    EXPECT_EQ(mac, (std::vector<std::uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    // Empty text is valid and means no hardware address. It must clear the six bytes left in `mac`
    // by the previous call.
    EXPECT_TRUE(SimNetwork::ParseMac("", mac));
    EXPECT_TRUE(mac.empty());
    // Rejected in turn: a one-digit byte, a non-hex digit, nine bytes, and two bytes with no
    // separator.
    for (const char* bad : {"0:1a", "00:1g", "00:11:22:33:44:55:66:77:88", "001a"})
        EXPECT_FALSE(SimNetwork::ParseMac(bad, mac)) << bad;
}

}  // namespace
