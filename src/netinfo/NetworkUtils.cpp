#include "netinfo/NetworkUtils.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "netinfo/MacText.h"
#include "netinfo/NetworkUtilsTesting.h"
#include "platform/Mutex.h"
#include "platform/WideText.h"
#include "platform/Win32.h"

namespace {

// The first buffers hold one entry each, so a host with one adapter needs one call.
constexpr ULONG kAdapterInfoFirstSize = 648;
constexpr ULONG kAdapterAddressesFirstSize = 376;
constexpr DWORD kWlanClientVersion = 2;
constexpr std::uint32_t kMaskWithoutUnicast = 0xFFFFFFFFu;
constexpr std::size_t kGuidTextSize = 128;

struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
using HeapBlock = std::unique_ptr<void, FreeBlock>;

// The texts of the system's fixed fields, up to their NUL or the end of the field.
std::string FieldText(const char* field, std::size_t capacity) {
    return std::string(field, strnlen(field, capacity));
}

NetworkInfo* FindRecord(std::list<NetworkInfo>& records, const std::string& adapterName) {
    for (NetworkInfo& r : records)
        if (r.adapterName == adapterName) return &r;  // only the first of a name
    return nullptr;
}

void AppendValidAddresses(const IP_ADDR_STRING* node, std::vector<std::string>& out) {
    for (; node != nullptr; node = node->Next) {
        const std::string text = FieldText(node->IpAddress.String, sizeof node->IpAddress.String);
        if (NetworkUtils::IsValidIpAddr(text.c_str())) out.push_back(text);
    }
}

NetworkInfo RecordOf(const IP_ADAPTER_INFO& entry) {
    NetworkInfo record;
    record.index = entry.Index;

    MIB_IFROW row;
    std::memset(&row, 0, sizeof row);
    row.dwIndex = entry.Index;
    record.connected =
        GetIfEntry(&row) == NO_ERROR && (row.dwOperStatus == IF_OPER_STATUS_CONNECTED ||
                                         row.dwOperStatus == IF_OPER_STATUS_OPERATIONAL);

    const unsigned macLength = entry.AddressLength < MAX_ADAPTER_ADDRESS_LENGTH
                                   ? entry.AddressLength
                                   : MAX_ADAPTER_ADDRESS_LENGTH;
    record.mac = FormatMac(entry.Address, macLength);
    record.adapterName = FieldText(entry.AdapterName, sizeof entry.AdapterName);

    const std::string ip = FieldText(entry.IpAddressList.IpAddress.String,
                                     sizeof entry.IpAddressList.IpAddress.String);
    if (NetworkUtils::IsValidIpAddr(ip.c_str())) {
        record.ip = ip;
        record.localIp = ip;
    }
    AppendValidAddresses(&entry.GatewayList, record.gateways);
    AppendValidAddresses(&entry.DhcpServer, record.dhcpServers);
    return record;
}

void AdapterPass(NetworkInfoList& list) {
    ULONG size = kAdapterInfoFirstSize;
    HeapBlock buffer(std::malloc(size));
    if (!buffer) return;
    ULONG result = GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(buffer.get()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.reset(std::malloc(size));
        if (!buffer) return;
        result = GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(buffer.get()), &size);
    }
    if (result != NO_ERROR) return;
    for (auto* entry = static_cast<const IP_ADAPTER_INFO*>(buffer.get()); entry != nullptr;
         entry = entry->Next) {
        NetworkInfo record = RecordOf(*entry);
        if (record.ip.empty()) continue;
        if (entry->Type == IF_TYPE_IEEE80211) {
            record.type = QXNetworkType::kWireless;
            list.wireless.push_back(std::move(record));
        } else {
            record.type = QXNetworkType::kWired;
            list.wired.push_back(std::move(record));
        }
    }
}

// The adapter-address list with prefixes, or null when the system does not give it.
HeapBlock QueryAdapterAddresses() {
    ULONG size = kAdapterAddressesFirstSize;
    HeapBlock buffer(std::malloc(size));
    if (!buffer) return nullptr;
    ULONG result = GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                        static_cast<PIP_ADAPTER_ADDRESSES>(buffer.get()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.reset(std::malloc(size));
        if (!buffer) return nullptr;
        result = GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                      static_cast<PIP_ADAPTER_ADDRESSES>(buffer.get()), &size);
    }
    if (result != NO_ERROR) return nullptr;
    return buffer;
}

template <class Apply>
void ForEachAddressEntry(std::list<NetworkInfo>& records, Apply apply) {
    HeapBlock buffer = QueryAdapterAddresses();
    if (!buffer) return;
    for (auto* entry = static_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); entry != nullptr;
         entry = entry->Next) {
        if (entry->AdapterName == nullptr) continue;
        if (NetworkInfo* record = FindRecord(records, entry->AdapterName)) apply(*entry, *record);
    }
}

void NamePass(std::list<NetworkInfo>& wired) {
    ForEachAddressEntry(wired, [](const IP_ADAPTER_ADDRESSES& entry, NetworkInfo& record) {
        record.name = platform::WideToUtf8(entry.DnsSuffix);
        if (record.name.empty()) record.name = platform::WideToUtf8(entry.FriendlyName);
    });
}

void MaskPass(std::list<NetworkInfo>& records) {
    ForEachAddressEntry(records, [](const IP_ADAPTER_ADDRESSES& entry, NetworkInfo& record) {
        if (entry.FirstUnicastAddress != nullptr) {
            ULONG mask = 0;
            ConvertLengthToIpv4Mask(entry.FirstUnicastAddress->OnLinkPrefixLength, &mask);
            record.mask = mask;
        } else {
            record.mask = kMaskWithoutUnicast;
        }
    });
}

// ---- The process-wide wireless client handle ----
// Opened at most once: the first thread to need it opens it under the lock while others
// wait; a failed open leaves it empty, so a later pass tries again.

std::atomic<HANDLE> gWlanHandle{nullptr};
QX::Mutex gWlanOpenLock;  // serialises opening (and the test reset) of gWlanHandle

HANDLE WirelessHandle() {
    HANDLE handle = gWlanHandle.load(std::memory_order_acquire);
    if (handle != nullptr) return handle;
    QX::MutexLock guard(gWlanOpenLock);
    handle = gWlanHandle.load(std::memory_order_acquire);
    if (handle != nullptr) return handle;
    DWORD negotiated = 0;
    HANDLE opened = nullptr;
    if (WlanOpenHandle(kWlanClientVersion, nullptr, &negotiated, &opened) != ERROR_SUCCESS)
        return nullptr;
    gWlanHandle.store(opened, std::memory_order_release);
    return opened;
}

std::string GuidKey(const GUID& g) {
    char text[kGuidTextSize] = {};
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return "{" + std::string(text) + "}";
}

std::string SsidText(const DOT11_SSID& ssid) {
    const std::size_t length =
        ssid.uSSIDLength < DOT11_SSID_MAX_LENGTH ? ssid.uSSIDLength : DOT11_SSID_MAX_LENGTH;
    const char* bytes = reinterpret_cast<const char*>(ssid.ucSSID);
    return std::string(bytes, strnlen(bytes, length));
}

void ApplyConnectedNetworks(HANDLE handle, const WLAN_INTERFACE_INFO& wlan,
                            std::list<NetworkInfo>& wireless) {
    PWLAN_AVAILABLE_NETWORK_LIST networks = nullptr;
    const DWORD result = WlanGetAvailableNetworkList(
        handle, &wlan.InterfaceGuid, WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES,
        nullptr, &networks);
    if (result != ERROR_SUCCESS || networks == nullptr) {
        if (networks != nullptr) WlanFreeMemory(networks);
        return;
    }
    const std::string key = GuidKey(wlan.InterfaceGuid);
    for (DWORD i = 0; i < networks->dwNumberOfItems; ++i) {
        const WLAN_AVAILABLE_NETWORK& network = networks->Network[i];
        if (!(network.dwFlags & WLAN_AVAILABLE_NETWORK_CONNECTED)) continue;
        if (NetworkInfo* record = FindRecord(wireless, key))
            record->name = SsidText(network.dot11Ssid);
    }
    WlanFreeMemory(networks);
}

void WirelessPass(std::list<NetworkInfo>& wireless) {
    HANDLE handle = WirelessHandle();
    if (handle == nullptr) return;
    PWLAN_INTERFACE_INFO_LIST interfaces = nullptr;
    if (WlanEnumInterfaces(handle, nullptr, &interfaces) != ERROR_SUCCESS) {
        if (interfaces != nullptr) WlanFreeMemory(interfaces);
        return;
    }
    if (interfaces == nullptr) return;
    if (interfaces->dwNumberOfItems < 1) {
        WlanFreeMemory(interfaces);
        return;
    }
    for (DWORD i = 0; i < interfaces->dwNumberOfItems; ++i) {
        const WLAN_INTERFACE_INFO& wlan = interfaces->InterfaceInfo[i];
        if (wlan.isState == wlan_interface_state_connected)
            ApplyConnectedNetworks(handle, wlan, wireless);
    }
    WlanFreeMemory(interfaces);
}

bool WiredScan(const NetworkInfoList& list, NetworkInfo& info) {
    for (const NetworkInfo& record : list.wired) {
        if (record.connected) {
            info = record;
            return true;
        }
    }
    return false;
}

void WirelessScan(const NetworkInfoList& list, NetworkInfo& info) {
    for (const NetworkInfo& record : list.wireless)
        if (record.connected) info = record;  // the last connected one stays
}

struct ReservedAddresses {
    in_addr_t any;
    in_addr_t loopback;
};

}  // namespace

NetworkUtils::NetworkUtils() {}
NetworkUtils::NetworkUtils(const NetworkUtils&) {}
NetworkUtils::~NetworkUtils() {}
NetworkUtils& NetworkUtils::operator=(const NetworkUtils&) {
    return *this;
}

void NetworkUtils::GetNetworks(NetworkInfoList& list, const std::shared_ptr<DeviceInfo>& first,
                               const std::shared_ptr<DeviceInfo>& second) {
    (void)first;
    (void)second;
    AdapterPass(list);
    NamePass(list.wired);
    WirelessPass(list.wireless);
    MaskPass(list.wired);
    MaskPass(list.wireless);
}

void NetworkUtils::GetNetworkInfo(const NetworkInfoList& list, unsigned int type,
                                  NetworkInfo& info) {
    switch (type) {
        case 0:
            if (!WiredScan(list, info)) WirelessScan(list, info);
            break;
        case 1:
            WirelessScan(list, info);
            WiredScan(list, info);
            break;
        default:
            WiredScan(list, info);
            break;
    }
}

bool NetworkUtils::IsValidIpAddr(const char* text) {
    static const ReservedAddresses reserved{inet_addr("0.0.0.0"), inet_addr("127.0.0.1")};
    if (text == nullptr) return false;
    const in_addr_t value = inet_addr(text);
    return value != reserved.any && value != reserved.loopback;
}

namespace netinfo_testing {
void ResetWirelessHandle() {
    QX::MutexLock guard(gWlanOpenLock);
    HANDLE handle = gWlanHandle.exchange(nullptr);
    if (handle != nullptr) WlanCloseHandle(handle, nullptr);
}
}  // namespace netinfo_testing
