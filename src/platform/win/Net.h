// IP helper and wireless LAN subset: the adapter list with its interface rows, the
// adapter-address list, prefix-to-mask conversion, and the wireless client calls.
// Declared for this project from the documented behaviour; the structs carry the fields
// this layer fills, in the documented order. Implemented over the network seam
// (platform/net/NetworkSystem.h): the real Linux system or the simulated one.
//
// Buffers follow the documented protocols: GetAdaptersInfo and GetAdaptersAddresses write
// into the caller's block and answer ERROR_BUFFER_OVERFLOW with the exact size needed when
// it is too small; the Wlan* calls hand out blocks that the caller frees with WlanFreeMemory.
#pragma once

#ifdef _WIN32
// Windows: the system's own declarations.
#include "platform/win32/Api.h"
#else

#include <arpa/inet.h>  // inet_addr, INADDR_NONE: the system's own parser keeps its semantics
#include <netinet/in.h>
#include <sys/socket.h>  // AF_INET, struct sockaddr

#include "platform/win/Types.h"

#ifndef ERROR_SERVICE_NOT_ACTIVE
#define ERROR_SERVICE_NOT_ACTIVE 1062u
#endif

typedef std::uint8_t UINT8;
typedef std::uint64_t ULONGLONG;
typedef ULONG* PULONG;
typedef HANDLE* PHANDLE;
typedef DWORD* PDWORD;

// ---------------------------------------------------------------------------------------
// Interface types (IANA ifType values, as both IP helper families report them).

#define IF_TYPE_OTHER 1u
#define IF_TYPE_ETHERNET_CSMACD 6u
#define IF_TYPE_PPP 23u
#define IF_TYPE_SOFTWARE_LOOPBACK 24u
#define IF_TYPE_PROP_VIRTUAL 53u
#define IF_TYPE_IEEE80211 71u
#define IF_TYPE_TUNNEL 131u

#define MIB_IF_TYPE_OTHER 1u
#define MIB_IF_TYPE_ETHERNET 6u
#define MIB_IF_TYPE_PPP 23u
#define MIB_IF_TYPE_LOOPBACK 24u

// ---------------------------------------------------------------------------------------
// GetAdaptersInfo: one IP_ADAPTER_INFO per adapter (the loopback adapter is never listed),
// chained through Next. Each address chain has its first node inside the entry; further
// nodes live in the same buffer. An empty chain holds one node with "0.0.0.0".

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8

struct IP_ADDRESS_STRING {
    char String[16];  // dotted decimal, NUL-terminated
};
typedef IP_ADDRESS_STRING IP_MASK_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
};
typedef IP_ADDR_STRING* PIP_ADDR_STRING;

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;                               // same as Index
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];  // "{GUID}"
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;                         // MIB_IF_TYPE_* / IF_TYPE_*
    UINT DhcpEnabled;                  // TRUE when a DHCP server is known for the adapter
    PIP_ADDR_STRING CurrentIpAddress;  // reserved, always null
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
};
typedef IP_ADAPTER_INFO* PIP_ADAPTER_INFO;

// ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with *sizePointer set to the size needed;
// ERROR_NO_DATA when there is no adapter; ERROR_INVALID_PARAMETER for a null size pointer
// or a null buffer that claims a size.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, PULONG sizePointer);

// ---------------------------------------------------------------------------------------
// GetIfEntry: the interface row of one interface index.

#define MAX_INTERFACE_NAME_LEN 256
#define MAXLEN_PHYSADDR 8
#define MAXLEN_IFDESCR 256

// Operational status of MIB_IFROW.dwOperStatus.
enum INTERNAL_IF_OPER_STATUS {
    IF_OPER_STATUS_NON_OPERATIONAL = 0,  // disabled
    IF_OPER_STATUS_UNREACHABLE = 1,
    IF_OPER_STATUS_DISCONNECTED = 2,  // no cable, no carrier
    IF_OPER_STATUS_CONNECTING = 3,
    IF_OPER_STATUS_CONNECTED = 4,
    IF_OPER_STATUS_OPERATIONAL = 5,
};
#define MIB_IF_OPER_STATUS_NON_OPERATIONAL 0u
#define MIB_IF_OPER_STATUS_UNREACHABLE 1u
#define MIB_IF_OPER_STATUS_DISCONNECTED 2u
#define MIB_IF_OPER_STATUS_CONNECTING 3u
#define MIB_IF_OPER_STATUS_CONNECTED 4u
#define MIB_IF_OPER_STATUS_OPERATIONAL 5u

#define MIB_IF_ADMIN_STATUS_UP 1u
#define MIB_IF_ADMIN_STATUS_DOWN 2u

struct MIB_IFROW {
    WCHAR wszName[MAX_INTERFACE_NAME_LEN];  // "\DEVICE\TCPIP_{GUID}"
    DWORD dwIndex;                          // in: the interface to read
    DWORD dwType;
    DWORD dwMtu;
    DWORD dwPhysAddrLen;
    BYTE bPhysAddr[MAXLEN_PHYSADDR];
    DWORD dwAdminStatus;
    DWORD dwOperStatus;  // INTERNAL_IF_OPER_STATUS
    DWORD dwDescrLen;
    BYTE bDescr[MAXLEN_IFDESCR];
};
typedef MIB_IFROW* PMIB_IFROW;

// NO_ERROR; ERROR_INVALID_PARAMETER for a null row; ERROR_NOT_FOUND for an index that
// names no interface (the loopback interface has a row).
DWORD GetIfEntry(PMIB_IFROW row);

// ---------------------------------------------------------------------------------------
// GetAdaptersAddresses: one IP_ADAPTER_ADDRESSES per adapter that has IPv4 enabled (the
// loopback adapter included, as documented), chained through Next. Only AF_INET is
// implemented; the strings and address nodes live in the same buffer.

#define GAA_FLAG_INCLUDE_PREFIX 0x0010u

#define IP_ADAPTER_DHCP_ENABLED 0x0004u  // IP_ADAPTER_ADDRESSES.Flags

enum IF_OPER_STATUS {
    IfOperStatusUp = 1,
    IfOperStatusDown = 2,
    IfOperStatusTesting = 3,
    IfOperStatusUnknown = 4,
    IfOperStatusDormant = 5,
    IfOperStatusNotPresent = 6,
    IfOperStatusLowerLayerDown = 7,
};

struct SOCKET_ADDRESS {
    struct sockaddr* lpSockaddr;  // a sockaddr_in for AF_INET
    int iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;  // of this struct
    DWORD Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    UINT8 OnLinkPrefixLength;
};
typedef IP_ADAPTER_UNICAST_ADDRESS* PIP_ADAPTER_UNICAST_ADDRESS;

struct IP_ADAPTER_ADDRESSES {
    ULONG Length;  // of this struct
    DWORD IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;  // "{GUID}"
    PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
    WCHAR* DnsSuffix;  // empty text when the system records none
    WCHAR* Description;
    WCHAR* FriendlyName;  // the connection name
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    DWORD IfType;
    IF_OPER_STATUS OperStatus;
};
typedef IP_ADAPTER_ADDRESSES* PIP_ADAPTER_ADDRESSES;

// ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with *sizePointer set to the size needed;
// ERROR_NO_DATA when there is no adapter; ERROR_INVALID_PARAMETER for a null size pointer,
// a non-null reserved pointer or a null buffer that claims a size; ERROR_NOT_SUPPORTED for
// a family other than AF_INET. Flags other than the documented bits are ignored.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           PIP_ADAPTER_ADDRESSES adapterAddresses, PULONG sizePointer);

// The mask of a prefix length, in network byte order (a /24 gives the bytes FF FF FF 00).
// A length over 32 sets INADDR_NONE and returns ERROR_INVALID_PARAMETER.
DWORD ConvertLengthToIpv4Mask(ULONG maskLength, PULONG mask);

// ---------------------------------------------------------------------------------------
// Wireless LAN client.

#define WLAN_MAX_NAME_LENGTH 256
#define DOT11_SSID_MAX_LENGTH 32

#define WLAN_AVAILABLE_NETWORK_CONNECTED 0x00000001u
#define WLAN_AVAILABLE_NETWORK_HAS_PROFILE 0x00000002u
#define WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES 0x00000001u
#define WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES 0x00000002u

enum WLAN_INTERFACE_STATE {
    wlan_interface_state_not_ready = 0,
    wlan_interface_state_connected = 1,
    wlan_interface_state_ad_hoc_network_formed = 2,
    wlan_interface_state_disconnecting = 3,
    wlan_interface_state_disconnected = 4,
    wlan_interface_state_associating = 5,
    wlan_interface_state_discovering = 6,
    wlan_interface_state_authenticating = 7,
};

enum DOT11_BSS_TYPE {
    dot11_BSS_type_infrastructure = 1,
    dot11_BSS_type_independent = 2,
    dot11_BSS_type_any = 3,
};

struct DOT11_SSID {
    ULONG uSSIDLength;
    UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];  // not NUL-terminated
};

struct WLAN_INTERFACE_INFO {
    GUID InterfaceGuid;  // equals the GUID in the adapter's AdapterName
    WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
    WLAN_INTERFACE_STATE isState;
};

struct WLAN_INTERFACE_INFO_LIST {
    DWORD dwNumberOfItems;
    DWORD dwIndex;
    WLAN_INTERFACE_INFO InterfaceInfo[1];  // dwNumberOfItems entries
};
typedef WLAN_INTERFACE_INFO_LIST* PWLAN_INTERFACE_INFO_LIST;

typedef ULONG WLAN_SIGNAL_QUALITY;  // 0 (-100 dBm) to 100 (-50 dBm)

struct WLAN_AVAILABLE_NETWORK {
    WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];  // empty: this layer knows no profiles
    DOT11_SSID dot11Ssid;
    DOT11_BSS_TYPE dot11BssType;
    ULONG uNumberOfBssids;
    BOOL bNetworkConnectable;
    WLAN_SIGNAL_QUALITY wlanSignalQuality;
    BOOL bSecurityEnabled;
    DWORD dwFlags;  // WLAN_AVAILABLE_NETWORK_*
    DWORD dwReserved;
};

struct WLAN_AVAILABLE_NETWORK_LIST {
    DWORD dwNumberOfItems;
    DWORD dwIndex;
    WLAN_AVAILABLE_NETWORK Network[1];  // dwNumberOfItems entries
};
typedef WLAN_AVAILABLE_NETWORK_LIST* PWLAN_AVAILABLE_NETWORK_LIST;

// clientVersion 1 or 2; *negotiatedVersion receives 2. ERROR_INVALID_PARAMETER for another
// version, a non-null reserved pointer or null out pointers; ERROR_SERVICE_NOT_ACTIVE when
// the wireless service is unavailable.
DWORD WlanOpenHandle(DWORD clientVersion, PVOID reserved, PDWORD negotiatedVersion,
                     PHANDLE clientHandle);
// ERROR_INVALID_HANDLE for a handle that WlanOpenHandle did not return or that is closed.
DWORD WlanCloseHandle(HANDLE clientHandle, PVOID reserved);
// On success *interfaceList is a block for WlanFreeMemory; a host without wireless
// hardware answers success with zero items. On failure *interfaceList is left null.
DWORD WlanEnumInterfaces(HANDLE clientHandle, PVOID reserved,
                         PWLAN_INTERFACE_INFO_LIST* interfaceList);
// One entry per SSID seen by the interface; the one it is connected to carries
// WLAN_AVAILABLE_NETWORK_CONNECTED. ERROR_INVALID_PARAMETER for a GUID that names no
// wireless interface. The flags have no effect here (no profiles are known).
DWORD WlanGetAvailableNetworkList(HANDLE clientHandle, const GUID* interfaceGuid, DWORD flags,
                                  PVOID reserved, PWLAN_AVAILABLE_NETWORK_LIST* networkList);
// Frees a block returned by the Wlan* calls; null and unknown pointers are ignored.
void WlanFreeMemory(PVOID memory);

#endif  // _WIN32
