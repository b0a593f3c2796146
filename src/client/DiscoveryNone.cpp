// Discovery in a build without an mDNS client: every call fails and says why.
#include "client/Discovery.h"

namespace qxclient {
namespace {
constexpr const char* kNoMdns = "this build has no mDNS client";
}

bool Discover(int, const volatile std::sig_atomic_t*, std::vector<FoundHost>& hosts,
              std::vector<std::string>& notes, std::string& error) {
    hosts.clear();
    notes.clear();
    error = kNoMdns;
    return false;
}

bool ResolveInstance(const std::string&, int, FoundHost&, std::string& error) {
    error = kNoMdns;
    return false;
}

}  // namespace qxclient
