// The wireless LAN client calls over the network seam. Client handles are tokens of this
// file's own table (they are not kernel objects: CloseHandle does not close them, as on
// the real system). Lists are malloc blocks remembered until WlanFreeMemory, so a test can
// see that every list handed out came back.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/Mutex.h"
#include "platform/Win32.h"
#include "platform/net/NetworkSystem.h"

using platform::net::NetCall;

namespace {

constexpr DWORD kNegotiatedVersion = 2;

struct WlanState {
    QX::Mutex lock;
    std::set<HANDLE> handles QX_GUARDED_BY(lock);
    std::uintptr_t nextHandle QX_GUARDED_BY(lock) = 0x57AA0000;
    std::set<void*> blocks QX_GUARDED_BY(lock);  // handed out, not yet freed
};

WlanState& State() {
    static WlanState* state = new WlanState;  // never destroyed: callers may run at exit
    return *state;
}

// The answer is a snapshot, since the lock is released on return: another thread may close the
// handle right after, and the call that asked still finishes its list.
bool IsOpen(HANDLE handle) {
    WlanState& s = State();
    QX::MutexLock guard(s.lock);
    return s.handles.count(handle) != 0;
}

void* AllocateBlock(std::size_t bytes) {
    // The zeroing matters: the list functions leave some fields unset, such as dwIndex, and the
    // caller reads those as 0.
    void* block = std::calloc(1, bytes);
    if (!block) return nullptr;
    WlanState& s = State();
    QX::MutexLock guard(s.lock);
    s.blocks.insert(block);
    return block;
}

// A list struct with a trailing array of count entries (room for at least one). Measured
// from the array's offset: headers declare it with one element or, like mingw-w64's
// WLAN_INTERFACE_INFO_LIST, with none.
template <class Item>
std::size_t ListBytes(std::size_t arrayOffset, std::size_t count) {
    // With count 0 the block still has room for one entry, with count 3 for three, each time after
    // arrayOffset bytes of header.
    return arrayOffset + (count > 1 ? count : 1) * sizeof(Item);
}

}  // namespace

namespace platform {
namespace net {
std::size_t OutstandingWlanMemory() {
    WlanState& s = State();
    QX::MutexLock guard(s.lock);
    return s.blocks.size();
}
}  // namespace net
}  // namespace platform

DWORD WlanOpenHandle(DWORD clientVersion, PVOID reserved, PDWORD negotiatedVersion,
                     PHANDLE clientHandle) {
    if (reserved != nullptr || negotiatedVersion == nullptr || clientHandle == nullptr ||
        (clientVersion != 1 && clientVersion != 2))
        return ERROR_INVALID_PARAMETER;
    // Arguments are checked before this, so a rejected call does not reach the network system. An
    // error from it is returned as it is, with no handle made and both outputs untouched.
    const DWORD error = platform::net::CurrentNetworkSystem().BeginCall(NetCall::WlanOpenHandle);
    if (error != ERROR_SUCCESS) return error;
    WlanState& s = State();
    QX::MutexLock guard(s.lock);
    HANDLE handle = reinterpret_cast<HANDLE>(s.nextHandle);
    s.nextHandle += 4;
    s.handles.insert(handle);
    *negotiatedVersion = clientVersion < kNegotiatedVersion ? clientVersion : kNegotiatedVersion;
    *clientHandle = handle;
    return ERROR_SUCCESS;
}

DWORD WlanCloseHandle(HANDLE clientHandle, PVOID reserved) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    WlanState& s = State();
    QX::MutexLock guard(s.lock);
    // erase returns how many entries it removed, so closing twice gives ERROR_SUCCESS and then
    // ERROR_INVALID_HANDLE. Lists obtained through the handle stay allocated until WlanFreeMemory.
    return s.handles.erase(clientHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD WlanEnumInterfaces(HANDLE clientHandle, PVOID reserved,
                         PWLAN_INTERFACE_INFO_LIST* interfaceList) {
    if (reserved != nullptr || interfaceList == nullptr) return ERROR_INVALID_PARAMETER;
    *interfaceList = nullptr;
    if (!IsOpen(clientHandle)) return ERROR_INVALID_HANDLE;
    auto& system = platform::net::CurrentNetworkSystem();
    DWORD error = system.BeginCall(NetCall::WlanEnumInterfaces);
    if (error != ERROR_SUCCESS) return error;
    std::vector<platform::net::WirelessInterface> interfaces;
    error = system.WirelessInterfaces(interfaces);
    if (error != ERROR_SUCCESS) return error;

    auto* list =
        static_cast<WLAN_INTERFACE_INFO_LIST*>(AllocateBlock(ListBytes<WLAN_INTERFACE_INFO>(
            offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo), interfaces.size())));
    if (!list) return ERROR_NOT_ENOUGH_MEMORY;
    list->dwNumberOfItems = static_cast<DWORD>(interfaces.size());
    WLAN_INTERFACE_INFO* item = list->InterfaceInfo;
    for (const auto& i : interfaces) {
        item->InterfaceGuid = i.guid;
        item->isState = static_cast<WLAN_INTERFACE_STATE>(i.state);
        ++item;
    }
    *interfaceList = list;
    return ERROR_SUCCESS;
}

DWORD WlanGetAvailableNetworkList(HANDLE clientHandle, const GUID* interfaceGuid, DWORD flags,
                                  PVOID reserved, PWLAN_AVAILABLE_NETWORK_LIST* networkList) {
    (void)flags;  // no profiles are known, so hidden-profile and ad-hoc flags add nothing
    if (reserved != nullptr || interfaceGuid == nullptr || networkList == nullptr)
        return ERROR_INVALID_PARAMETER;
    *networkList = nullptr;
    if (!IsOpen(clientHandle)) return ERROR_INVALID_HANDLE;
    auto& system = platform::net::CurrentNetworkSystem();
    DWORD error = system.BeginCall(NetCall::WlanGetAvailableNetworkList);
    if (error != ERROR_SUCCESS) return error;
    std::vector<platform::net::WirelessNetwork> networks;
    error = system.AvailableNetworks(*interfaceGuid, networks);
    if (error == ERROR_NOT_FOUND) return ERROR_INVALID_PARAMETER;
    if (error != ERROR_SUCCESS) return error;

    auto* list =
        static_cast<WLAN_AVAILABLE_NETWORK_LIST*>(AllocateBlock(ListBytes<WLAN_AVAILABLE_NETWORK>(
            offsetof(WLAN_AVAILABLE_NETWORK_LIST, Network), networks.size())));
    if (!list) return ERROR_NOT_ENOUGH_MEMORY;
    list->dwNumberOfItems = static_cast<DWORD>(networks.size());
    WLAN_AVAILABLE_NETWORK* item = list->Network;
    for (const auto& n : networks) {
        const std::size_t ssidLength =
            n.ssid.size() < DOT11_SSID_MAX_LENGTH ? n.ssid.size() : DOT11_SSID_MAX_LENGTH;
        item->dot11Ssid.uSSIDLength = static_cast<ULONG>(ssidLength);
        std::memcpy(item->dot11Ssid.ucSSID, n.ssid.data(), ssidLength);
        item->dot11BssType = dot11_BSS_type_infrastructure;
        item->uNumberOfBssids = 1;
        item->bNetworkConnectable = TRUE;
        item->bSecurityEnabled = n.securityEnabled ? TRUE : FALSE;
        item->dwFlags = n.flags;
        ++item;
    }
    *networkList = list;
    return ERROR_SUCCESS;
}

void WlanFreeMemory(PVOID memory) {
    if (memory == nullptr) return;
    {
        WlanState& s = State();
        QX::MutexLock guard(s.lock);
        // Erasing under the lock decides who frees: if two threads pass the same pointer, one
        // erase returns 1 and goes on to free, the other returns 0 and leaves.
        if (s.blocks.erase(memory) == 0) return;  // not ours, or freed already
    }
    std::free(memory);
}
