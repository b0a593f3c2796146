// GetAdaptersInfo, GetIfEntry, GetAdaptersAddresses and ConvertLengthToIpv4Mask over the
// network seam. Each call takes one snapshot of the adapter table, so the size it reports
// and the entries it writes always describe the same moment; a table that changes between
// the caller's size query and its second call is answered afresh (ERROR_BUFFER_OVERFLOW
// again when it grew).
#include <climits>
#include <cstring>

#include "platform/Win32.h"
#include "platform/net/NetText.h"
#include "platform/net/NetworkSystem.h"

using platform::net::Adapter;
using platform::net::AdapterTable;
using platform::net::NetCall;

namespace {

constexpr const char kNoAddress[] = "0.0.0.0";

bool IsLoopback(const Adapter& a) {
    return a.type == IF_TYPE_SOFTWARE_LOOPBACK;
}

// Gives the mask in network byte order, the same form as the addresses it is shown with. A length
// of 24 shifts out the low 8 bits, leaving 0xFFFFFF00, and htonl puts the bytes FF FF FF 00 in
// memory.
std::uint32_t PrefixToMask(unsigned length) {
    // Zero needs its own answer: shifting a 32-bit value by 32 is undefined in C++.
    if (length == 0) return 0;
    if (length >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - length));
}

void SetAddressText(IP_ADDRESS_STRING& field, std::uint32_t address) {
    platform::net::CopyText(field.String, sizeof field.String, platform::net::FormatIpv4(address));
}

// The first value of a chain sits inside the entry itself, so a chain of 3 needs 2 pool nodes, and
// a chain of 0 or 1 needs none.
std::size_t ExtraNodes(std::size_t chainLength) {
    return chainLength > 1 ? chainLength - 1 : 0;
}

// BeginCall comes first, so an error from it ends the call before the table is read. The shared
// pointer keeps the table alive while the caller walks it, which lets a counting pass and a
// writing pass see the same adapters.
DWORD TakeSnapshot(NetCall call, std::shared_ptr<const AdapterTable>& table) {
    auto& system = platform::net::CurrentNetworkSystem();
    const DWORD error = system.BeginCall(call);
    if (error != ERROR_SUCCESS) return error;
    return system.Adapters(table);
}

// Fills one address chain: its head lives in the entry, further nodes come from the pool.
// An empty chain reads "0.0.0.0", as the system shows an adapter with nothing configured.
template <class Values, class AddressOf, class MaskOf>
void FillChain(IP_ADDR_STRING& head, const Values& values, IP_ADDR_STRING*& pool,
               AddressOf addressOf, MaskOf maskOf) {
    if (values.empty()) {
        platform::net::CopyText(head.IpAddress.String, sizeof head.IpAddress.String, kNoAddress);
        platform::net::CopyText(head.IpMask.String, sizeof head.IpMask.String, kNoAddress);
        return;
    }
    IP_ADDR_STRING* node = &head;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            // The pool pointer is passed by reference, so each chain carries on where the previous
            // one stopped. The nodes used here must match what ExtraNodes counted for the same
            // vector, or the writes leave the measured block.
            IP_ADDR_STRING* next = pool++;
            // The last node's Next is never set here; it is null because GetAdaptersInfo zeroes
            // the block beforehand.
            node->Next = next;
            node = next;
        }
        SetAddressText(node->IpAddress, addressOf(values[i]));
        SetAddressText(node->IpMask, maskOf(values[i]));
    }
}

void FillHostChain(IP_ADDR_STRING& head, const std::vector<std::uint32_t>& values,
                   IP_ADDR_STRING*& pool) {
    // Gateways and DHCP servers are single hosts without a prefix of their own, so each gets the
    // mask 255.255.255.255.
    FillChain(
        head, values, pool, [](std::uint32_t v) { return v; },
        [](std::uint32_t) { return PrefixToMask(32); });
}

}  // namespace

// Works in two passes over one snapshot: the first counts entries and extra address nodes, the
// second fills them. Both passes must skip the same adapters and count the same three chains.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, PULONG sizePointer) {
    if (sizePointer == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const AdapterTable> table;
    const DWORD error = TakeSnapshot(NetCall::GetAdaptersInfo, table);
    if (error != ERROR_SUCCESS) return error;

    std::size_t entries = 0;
    std::size_t nodes = 0;
    for (const Adapter& a : *table) {
        if (IsLoopback(a)) continue;
        ++entries;
        // An adapter with 3 addresses, 1 gateway and no DHCP server adds 2 + 0 + 0 nodes.
        nodes += ExtraNodes(a.addresses.size()) + ExtraNodes(a.gateways.size()) +
                 ExtraNodes(a.dhcpServers.size());
    }
    // A table that holds nothing but loopback adapters also ends here, before the caller's size is
    // looked at.
    if (entries == 0) return ERROR_NO_DATA;
    const std::size_t needed = entries * sizeof(IP_ADAPTER_INFO) + nodes * sizeof(IP_ADDR_STRING);
    if (needed > ULONG_MAX) return ERROR_NOT_ENOUGH_MEMORY;
    // Tested before the buffer pointer, so the usual size query with a null buffer and size 0 gets
    // the needed size. A null buffer is an error only when the stated size would have been enough.
    if (*sizePointer < needed) {
        *sizePointer = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    if (adapterInfo == nullptr) return ERROR_INVALID_PARAMETER;

    // Supplies the null Next pointers and zero padding that the code below relies on. Only the
    // needed bytes are cleared; the rest of a larger buffer stays as it was.
    std::memset(adapterInfo, 0, needed);
    IP_ADAPTER_INFO* entry = adapterInfo;
    // The block is an array of all entries followed by the shared pool of address nodes, so the
    // pool starts just past the last entry.
    IP_ADDR_STRING* pool = reinterpret_cast<IP_ADDR_STRING*>(adapterInfo + entries);
    std::size_t written = 0;
    for (const Adapter& a : *table) {
        if (IsLoopback(a)) continue;
        ++written;
        // written already counts this entry. With 2 entries the first compares 1 < 2 and links to
        // its neighbour, the second compares 2 < 2 and ends the list.
        entry->Next = written < entries ? entry + 1 : nullptr;
        entry->ComboIndex = a.index;
        entry->Index = a.index;
        platform::net::CopyText(entry->AdapterName, sizeof entry->AdapterName, a.adapterName);
        entry->AddressLength = static_cast<UINT>(
            a.mac.size() < MAX_ADAPTER_ADDRESS_LENGTH ? a.mac.size() : MAX_ADAPTER_ADDRESS_LENGTH);
        if (entry->AddressLength > 0)
            std::memcpy(entry->Address, a.mac.data(), entry->AddressLength);
        entry->Type = a.type;
        // DHCP counts as enabled exactly when the snapshot lists at least one DHCP server for the
        // adapter.
        entry->DhcpEnabled = a.dhcpServers.empty() ? FALSE : TRUE;
        FillChain(
            entry->IpAddressList, a.addresses, pool,
            [](const platform::net::Ipv4Prefix& p) { return p.address; },
            [](const platform::net::Ipv4Prefix& p) { return PrefixToMask(p.prefixLength); });
        FillHostChain(entry->GatewayList, a.gateways, pool);
        FillHostChain(entry->DhcpServer, a.dhcpServers, pool);
        ++entry;
    }
    return ERROR_SUCCESS;
}

// Looks the adapter up by the index the caller put in dwIndex. Loopback adapters can be found
// here, unlike in GetAdaptersInfo, and a row without a match is left unchanged.
DWORD GetIfEntry(PMIB_IFROW row) {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const AdapterTable> table;
    const DWORD error = TakeSnapshot(NetCall::GetIfEntry, table);
    if (error != ERROR_SUCCESS) return error;

    // Saved first because the row is both input and output, and the memset below wipes it.
    const DWORD index = row->dwIndex;
    for (const Adapter& a : *table) {
        if (a.index != index) continue;
        std::memset(row, 0, sizeof *row);
        row->dwIndex = index;
        const std::wstring name = L"\\DEVICE\\TCPIP_" + platform::net::Utf8ToWide(a.adapterName);
        // Stops one character short of the field, so a truncated name still ends in the zero left
        // by the memset.
        const std::size_t nameLength =
            name.size() < MAX_INTERFACE_NAME_LEN - 1 ? name.size() : MAX_INTERFACE_NAME_LEN - 1;
        std::wmemcpy(row->wszName, name.data(), nameLength);
        row->dwType = a.type;
        row->dwPhysAddrLen =
            static_cast<DWORD>(a.mac.size() < MAXLEN_PHYSADDR ? a.mac.size() : MAXLEN_PHYSADDR);
        if (row->dwPhysAddrLen > 0) std::memcpy(row->bPhysAddr, a.mac.data(), row->dwPhysAddrLen);
        row->dwAdminStatus = a.adminUp ? MIB_IF_ADMIN_STATUS_UP : MIB_IF_ADMIN_STATUS_DOWN;
        row->dwOperStatus = a.operStatus;
        return NO_ERROR;
    }
    return ERROR_NOT_FOUND;
}

namespace {

// Lays out the GetAdaptersAddresses block twice: once with no base to measure it, once to
// write it. Every piece starts on an 8-byte boundary, as the structs need.
class BlockLayout {
public:
    // A null base selects the measuring pass: Take then returns null for each piece but still
    // advances the offset.
    explicit BlockLayout(unsigned char* base) : base_(base) {}

    template <class T>
    T* Take(std::size_t bytes) {
        // Rounds up to the next multiple of 8: 13 becomes 20, then 16, while 16 stays 16. The
        // rounding applies to the offset, so the base itself must be suitably aligned.
        offset_ = (offset_ + 7) & ~static_cast<std::size_t>(7);
        T* piece = base_ ? reinterpret_cast<T*>(base_ + offset_) : nullptr;
        offset_ += bytes;
        return piece;
    }

    char* Text(const std::string& text) {
        char* out = Take<char>(text.size() + 1);
        if (out) std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }

    WCHAR* WideText(const std::string& utf8) {
        const std::wstring wide = platform::net::Utf8ToWide(utf8);
        // Take counts bytes, not characters. A four-character name needs 5 units with its
        // terminator, which is 20 bytes where WCHAR has 4.
        WCHAR* out = Take<WCHAR>((wide.size() + 1) * sizeof(WCHAR));
        if (out) std::wmemcpy(out, wide.c_str(), wide.size() + 1);
        return out;
    }

    std::size_t Size() const { return offset_; }

private:
    unsigned char* base_;  // not owned; null while measuring
    std::size_t offset_ = 0;
};

// Translates the MIB_IFROW status codes into the IF_OPER_STATUS values of the newer structure. An
// adapter that is administratively down reads as down whatever its operational code says, and so
// does any code not listed.
IF_OPER_STATUS InterfaceOperStatus(const Adapter& a) {
    if (!a.adminUp) return IfOperStatusDown;
    switch (a.operStatus) {
        case IF_OPER_STATUS_OPERATIONAL:
        case IF_OPER_STATUS_CONNECTED:
            return IfOperStatusUp;
        case IF_OPER_STATUS_CONNECTING:
            return IfOperStatusDormant;
        case IF_OPER_STATUS_UNREACHABLE:
            return IfOperStatusLowerLayerDown;
        default:
            return IfOperStatusDown;
    }
}

// Runs unchanged for both passes, so each Take, Text and WideText call must happen in the same
// order and with the same sizes whether or not there is a base. Only the writes depend on a
// non-null piece.
void LayOutAddresses(const AdapterTable& table, BlockLayout& layout) {
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const Adapter& a : table) {
        auto* entry = layout.Take<IP_ADAPTER_ADDRESSES>(sizeof(IP_ADAPTER_ADDRESSES));
        if (entry) {
            entry->Length = sizeof(IP_ADAPTER_ADDRESSES);
            entry->IfIndex = a.index;
            entry->PhysicalAddressLength = static_cast<ULONG>(
                a.mac.size() < MAX_ADAPTER_ADDRESS_LENGTH ? a.mac.size()
                                                          : MAX_ADAPTER_ADDRESS_LENGTH);
            if (entry->PhysicalAddressLength > 0)
                std::memcpy(entry->PhysicalAddress, a.mac.data(), entry->PhysicalAddressLength);
            entry->Flags = a.dhcpServers.empty() ? 0u : IP_ADAPTER_DHCP_ENABLED;
            entry->IfType = a.type;
            entry->OperStatus = InterfaceOperStatus(a);
            // Entries are linked by pointer because strings and addresses of varying size lie
            // between them. The last Next stays null from the caller's memset.
            if (previous) previous->Next = entry;
            previous = entry;
        }
        // Kept outside the check on entry so that the measuring pass counts the strings too.
        char* adapterName = layout.Text(a.adapterName);
        WCHAR* dnsSuffix = layout.WideText(a.dnsSuffix);
        WCHAR* description = layout.WideText(std::string());
        WCHAR* friendlyName = layout.WideText(a.friendlyName);
        if (entry) {
            entry->AdapterName = adapterName;
            entry->DnsSuffix = dnsSuffix;
            entry->Description = description;
            entry->FriendlyName = friendlyName;
        }
        IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
        for (const platform::net::Ipv4Prefix& p : a.addresses) {
            auto* unicast =
                layout.Take<IP_ADAPTER_UNICAST_ADDRESS>(sizeof(IP_ADAPTER_UNICAST_ADDRESS));
            auto* socketAddress = layout.Take<sockaddr_in>(sizeof(sockaddr_in));
            // Skips only after both pieces are taken; leaving earlier would drop the socket
            // address from the measured size.
            if (!unicast) continue;
            socketAddress->sin_family = AF_INET;
            // Already in network byte order, so it is stored without conversion.
            socketAddress->sin_addr.s_addr = p.address;
            unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            unicast->Address.lpSockaddr = reinterpret_cast<sockaddr*>(socketAddress);
            unicast->Address.iSockaddrLength = sizeof(sockaddr_in);
            unicast->OnLinkPrefixLength = p.prefixLength;
            if (last)
                last->Next = unicast;
            else
                entry->FirstUnicastAddress = unicast;
            last = unicast;
        }
    }
}

}  // namespace

// Accepts AF_INET alone and, unlike GetAdaptersInfo, reports loopback adapters as well.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           PIP_ADAPTER_ADDRESSES adapterAddresses, PULONG sizePointer) {
    (void)flags;  // prefixes are always reported with their addresses
    if (sizePointer == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (family != AF_INET) return ERROR_NOT_SUPPORTED;
    std::shared_ptr<const AdapterTable> table;
    const DWORD error = TakeSnapshot(NetCall::GetAdaptersAddresses, table);
    if (error != ERROR_SUCCESS) return error;
    if (table->empty()) return ERROR_NO_DATA;

    BlockLayout measure(nullptr);
    LayOutAddresses(*table, measure);
    const std::size_t needed = measure.Size();
    if (needed > ULONG_MAX) return ERROR_NOT_ENOUGH_MEMORY;
    if (*sizePointer < needed) {
        *sizePointer = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    if (adapterAddresses == nullptr) return ERROR_INVALID_PARAMETER;
    std::memset(adapterAddresses, 0, needed);
    BlockLayout write(reinterpret_cast<unsigned char*>(adapterAddresses));
    // Uses the same immutable table as the measuring pass, so the layout ends at exactly the
    // needed size.
    LayOutAddresses(*table, write);
    return ERROR_SUCCESS;
}

DWORD ConvertLengthToIpv4Mask(ULONG maskLength, PULONG mask) {
    if (mask == nullptr) return ERROR_INVALID_PARAMETER;
    if (maskLength > 32) {
        *mask = INADDR_NONE;
        // INADDR_NONE has all bits set, just like the mask for length 32, so callers must tell the
        // two apart by the return value.
        return ERROR_INVALID_PARAMETER;
    }
    *mask = PrefixToMask(maskLength);
    return NO_ERROR;
}
