// Finding qxmp-host instances on the local network: DNS-SD over multicast DNS (service type
// _qxmp._tcp), through the system's own responder (avahi-daemon, over D-Bus with
// libavahi-client). Any thread may call; each call runs its own event loop on the calling
// thread until it has its answer or its time is up. A build without an mDNS client (Windows)
// fails every call with an error that says so.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "client/QXClientExport.h"

namespace qxclient {

// One announcement as resolved on one interface and address family. Every text comes from
// the network.
struct QXMP_CLIENT_API FoundHost {
    std::string name;     // the instance name
    std::string address;  // numeric; an IPv6 link-local one carries %interface
    int port = 0;
    std::vector<std::string> txt;  // "key=value" records, sorted
    std::string interface;         // the interface it was found on
};

// Browses for `ms` milliseconds (less when *stop becomes non-zero) and returns what is
// announced at the end of that time, sorted by name and address. False, with `error`, when
// the responder cannot be reached or browsing fails. Instances that cannot be resolved are
// left out, each with a line in `notes`.
QXMP_CLIENT_API bool Discover(int ms, const volatile std::sig_atomic_t* stop,
                              std::vector<FoundHost>& hosts, std::vector<std::string>& notes,
                              std::string& error);

// Resolves the instance `name` within `ms` milliseconds into an address and port. False,
// with `error`, when it is not found in time or the responder cannot be reached.
QXMP_CLIENT_API bool ResolveInstance(const std::string& name, int ms, FoundHost& found,
                                     std::string& error);

}  // namespace qxclient
