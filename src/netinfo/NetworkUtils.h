// Turns the host computer's network adapters into NetworkInfo records: one record per
// adapter with a usable IPv4 address, wired and wireless kept apart, each carrying its
// state, hardware address, gateways and DHCP servers, its network name (DNS suffix or
// connection name for wired adapters, the SSID for wireless ones) and its subnet mask.
//
// Static operations, callable from any thread. The caller synchronises access to the
// list it passes. The only process-wide state is the wireless client handle (opened by
// the first wireless pass that succeeds in opening it, kept for the life of the process)
// and the two reserved addresses of IsValidIpAddr (computed once). Nothing here logs.
#pragma once

#include <memory>

#include "netinfo/NetworkInfo.h"
#include "session/QXExport.h"

class QX_EXPORT NetworkUtils {
public:
    NetworkUtils();
    NetworkUtils(const NetworkUtils& other);
    ~NetworkUtils();
    NetworkUtils& operator=(const NetworkUtils& other);

    // Appends one record per adapter with a valid first IPv4 address to list.wired or
    // list.wireless (records already in the list stay in front), then sets name and mask
    // of the first record of each adapter name. first and second are not read.
    static void GetNetworks(NetworkInfoList& list, const std::shared_ptr<DeviceInfo>& first,
                            const std::shared_ptr<DeviceInfo>& second);

    // info = the first connected wired record, else the last connected wireless record
    // (for type 0 and 1; any other type looks at the wired records only); info stays as it
    // was when no record qualifies.
    static void GetNetworkInfo(const NetworkInfoList& list, unsigned int type, NetworkInfo& info);

    // False for texts that parse to 0.0.0.0 or 127.0.0.1 (and for a null pointer), true for
    // every other text, including ones that are no address at all.
    static bool IsValidIpAddr(const char* text);
};
