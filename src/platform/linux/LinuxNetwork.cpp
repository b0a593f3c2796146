#include "platform/linux/LinuxNetwork.h"

#include <dirent.h>
#include <errno.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Win32.h"
#include "platform/linux/LinuxNetworkWifi.h"

namespace platform {
namespace linuxsys {
namespace {

// Larger state files are read from their end: a dhclient lease file grows with every
// renewal and its newest leases are last.
constexpr std::streamoff kStateFileReadLimit = 1 << 20;
constexpr int kDumpAttempts = 3;  // a dump interrupted by a concurrent change is retried

struct CacheFree {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using CachePtr = std::unique_ptr<nl_cache, CacheFree>;

// ---- State file root ----

std::mutex gRootLock;
std::string gRoot = "/";  // guarded by gRootLock
std::atomic<unsigned> gRootGeneration{0};

std::string StateFileRoot() {
    std::lock_guard<std::mutex> guard(gRootLock);
    return gRoot;
}

// ---- File stamps: whether any state file changed since the table was built ----

struct FileStamp {
    std::string path;
    bool exists = false;
    struct timespec mtime {};
    off_t size = 0;
    ino_t inode = 0;
};

FileStamp StampOf(const std::string& path) {
    FileStamp s;
    s.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.mtime = st.st_mtim;
        s.size = st.st_size;
        s.inode = st.st_ino;
    }
    return s;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
    return a.exists == b.exists && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.size == b.size && a.inode == b.inode;
}

bool ReadStateFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    const std::streamoff start = size > kStateFileReadLimit ? size - kStateFileReadLimit : 0;
    in.seekg(start);
    text.assign(static_cast<std::size_t>(size - start), '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return true;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());  // a stable order, whatever readdir gives
    return names;
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool EndsWith(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The state files of the resolver and the DHCP clients, found once per table build.
class StateFiles {
public:
    explicit StateFiles(std::string root) : root_(std::move(root)) {
        if (root_.empty() || root_.back() != '/') root_ += '/';
        for (const char* dir : {"run/systemd/resolve/netif", "run/systemd/netif/links",
                                "run/systemd/netif/leases", "var/lib/NetworkManager",
                                "var/lib/dhcp", "var/lib/dhclient"})
            stamps_.push_back(StampOf(root_ + dir));
        for (const std::string& dir : {root_ + "var/lib/dhcp/", root_ + "var/lib/dhclient/"})
            for (const std::string& name : ListDirectory(dir))
                if (StartsWith(name, "dhclient") && (EndsWith(name, ".leases") || EndsWith(name, ".lease")))
                    dhclientFiles_.push_back(dir + name);
        const std::string nm = root_ + "var/lib/NetworkManager/";
        for (const std::string& name : ListDirectory(nm)) {
            if (StartsWith(name, "internal-") && EndsWith(name, ".lease"))
                networkManagerLeases_.push_back(nm + name);
            else if (StartsWith(name, "dhclient") && EndsWith(name, ".lease"))
                dhclientFiles_.push_back(nm + name);
        }
    }

    StateFacts FactsFor(std::uint32_t ifindex, const std::string& name,
                        const std::vector<std::uint32_t>& addresses) {
        StateFacts facts;
        const std::string index = std::to_string(ifindex);
        std::string text;
        // Highest priority first: the resolver's view, then networkd's, then the leases.
        if (Read(root_ + "run/systemd/resolve/netif/" + index, text)) ApplyLinkDomains(text, facts);
        if (Read(root_ + "run/systemd/netif/links/" + index, text)) ApplyLinkDomains(text, facts);
        if (Read(root_ + "run/systemd/netif/leases/" + index, text))
            ApplyKeyValueLease(text, addresses, facts);
        for (const std::string& path : networkManagerLeases_)
            if (EndsWith(path, "-" + name + ".lease") && Read(path, text))
                ApplyKeyValueLease(text, addresses, facts);
        for (const std::string& path : dhclientFiles_)
            if (Read(path, text)) ApplyDhclientLeases(text, name, addresses, facts);
        return facts;
    }

    std::vector<FileStamp> TakeStamps() { return std::move(stamps_); }

private:
    bool Read(const std::string& path, std::string& text) {
        if (!ReadStateFile(path, text)) return false;
        // Files changed in place (dhclient appends) are watched one by one; the others are
        // replaced by rename, which the directory stamps see.
        const bool known = std::any_of(stamps_.begin(), stamps_.end(),
                                       [&](const FileStamp& s) { return s.path == path; });
        if (!known) stamps_.push_back(StampOf(path));
        return true;
    }

    std::string root_;
    std::vector<FileStamp> stamps_;
    std::vector<std::string> dhclientFiles_;
    std::vector<std::string> networkManagerLeases_;
};

// ---- Reading rtnetlink caches ----

std::uint32_t Ipv4Of(nl_addr* a) {
    std::uint32_t v = 0;
    if (a && nl_addr_get_family(a) == AF_INET && nl_addr_get_len(a) == 4)
        std::memcpy(&v, nl_addr_get_binary_addr(a), 4);
    return v;
}

struct DefaultGateway {
    int ifindex;
    std::uint32_t priority;
    std::uint32_t gateway;
};

std::vector<DefaultGateway> DefaultGateways(nl_cache* routes) {
    std::vector<DefaultGateway> out;
    for (nl_object* o = nl_cache_get_first(routes); o; o = nl_cache_get_next(o)) {
        auto* route = reinterpret_cast<rtnl_route*>(o);
        if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN ||
            rtnl_route_get_type(route) != RTN_UNICAST)
            continue;
        nl_addr* dst = rtnl_route_get_dst(route);
        if (dst && nl_addr_get_prefixlen(dst) != 0) continue;
        const int hops = rtnl_route_get_nnexthops(route);
        for (int i = 0; i < hops; ++i) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i);
            const std::uint32_t gateway = Ipv4Of(rtnl_route_nh_get_gateway(hop));
            if (gateway != 0)
                out.push_back({rtnl_route_nh_get_ifindex(hop), rtnl_route_get_priority(route), gateway});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const DefaultGateway& a, const DefaultGateway& b) {
        return a.priority < b.priority;
    });
    return out;
}

struct WirelessLink {
    std::uint32_t ifindex;
    GUID guid;
    bool adminUp;
    std::uint32_t operStatus;
};

class LinuxNetwork final : public net::NetworkSystem {
public:
    DWORD BeginCall(net::NetCall) override { return ERROR_SUCCESS; }

    DWORD Adapters(std::shared_ptr<const net::AdapterTable>& out) override {
        std::lock_guard<std::mutex> guard(lock_);
        const DWORD error = MakeCurrent();
        if (error != ERROR_SUCCESS) return error;
        out = table_;
        return ERROR_SUCCESS;
    }

    DWORD WirelessInterfaces(std::vector<net::WirelessInterface>& out) override {
        std::lock_guard<std::mutex> guard(lock_);
        out.clear();
        const DWORD error = MakeCurrent();
        if (error != ERROR_SUCCESS) return error;
        if (wireless_.empty()) return ERROR_SUCCESS;  // nothing for nl80211 to tell
        std::vector<WifiInterface> wifi;
        if (!nl80211_.Interfaces(wifi)) return ERROR_GEN_FAILURE;
        for (const WirelessLink& link : wireless_) {
            auto it = std::find_if(wifi.begin(), wifi.end(),
                                   [&](const WifiInterface& w) { return w.ifindex == link.ifindex; });
            if (it == wifi.end()) continue;  // gone since the table was built
            net::WirelessInterface i;
            i.guid = link.guid;
            i.state = WlanStateOf(*it, link.adminUp, link.operStatus);
            i.description = it->name;
            out.push_back(std::move(i));
        }
        return ERROR_SUCCESS;
    }

    DWORD AvailableNetworks(const GUID& guid, std::vector<net::WirelessNetwork>& out) override {
        std::lock_guard<std::mutex> guard(lock_);
        const DWORD error = MakeCurrent();
        if (error != ERROR_SUCCESS) return error;
        auto link = std::find_if(wireless_.begin(), wireless_.end(),
                                 [&](const WirelessLink& l) { return l.guid == guid; });
        if (link == wireless_.end()) return ERROR_NOT_FOUND;
        std::vector<WifiInterface> wifi;
        if (!nl80211_.Interfaces(wifi)) return ERROR_GEN_FAILURE;
        auto self = std::find_if(wifi.begin(), wifi.end(),
                                 [&](const WifiInterface& w) { return w.ifindex == link->ifindex; });
        if (self == wifi.end()) return ERROR_NOT_FOUND;
        std::vector<WifiBss> bss;
        if (!nl80211_.Scan(link->ifindex, bss)) return ERROR_GEN_FAILURE;
        out = NetworksFromScan(bss, *self);
        return ERROR_SUCCESS;
    }

    void Drop() {
        std::lock_guard<std::mutex> guard(lock_);
        stale_ = true;
    }

private:
    // Called with lock_ held: makes table_ describe the system as it is now.
    DWORD MakeCurrent() {
        if (!monitor_ && !OpenSockets()) return ERROR_NOT_SUPPORTED;
        DrainMonitor();
        const unsigned generation = gRootGeneration.load();
        if (generation != rootGeneration_) {
            rootGeneration_ = generation;
            stale_ = true;
        }
        if (!stale_ && !StampsChanged()) return ERROR_SUCCESS;
        // Cleared before dumping: a change announced while the dump runs stays queued on
        // the monitor and makes the next call dump again.
        stale_ = false;
        for (int attempt = 0; attempt < kDumpAttempts; ++attempt)
            if (Rebuild()) return ERROR_SUCCESS;
        stale_ = true;
        return ERROR_GEN_FAILURE;
    }

    bool OpenSockets() {
        nl_sock* monitor = nl_socket_alloc();
        nl_sock* dump = nl_socket_alloc();
        const bool ok = monitor && dump && nl_connect(monitor, NETLINK_ROUTE) == 0 &&
                        nl_socket_add_memberships(monitor, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                                  RTNLGRP_IPV4_ROUTE, 0) == 0 &&
                        nl_socket_set_nonblocking(monitor) == 0 && nl_connect(dump, NETLINK_ROUTE) == 0;
        if (!ok) {
            if (monitor) nl_socket_free(monitor);
            if (dump) nl_socket_free(dump);
            return false;
        }
        monitor_ = monitor;
        dump_ = dump;
        stale_ = true;
        return true;
    }

    void DrainMonitor() {
        const int fd = nl_socket_get_fd(monitor_);
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                stale_ = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ENOBUFS) {  // announcements were lost: assume a change
                stale_ = true;
                continue;
            }
            return;  // EAGAIN: nothing more queued
        }
    }

    bool StampsChanged() const {
        return std::any_of(stamps_.begin(), stamps_.end(),
                           [](const FileStamp& s) { return !SameStamp(s, StampOf(s.path)); });
    }

    bool Rebuild() {
        nl_cache* raw = nullptr;
        if (rtnl_link_alloc_cache(dump_, AF_UNSPEC, &raw) < 0) return false;
        CachePtr links(raw);
        raw = nullptr;
        if (rtnl_addr_alloc_cache(dump_, &raw) < 0) return false;
        CachePtr addresses(raw);
        raw = nullptr;
        if (rtnl_route_alloc_cache(dump_, AF_INET, 0, &raw) < 0) return false;
        CachePtr routes(raw);

        // nl80211 decides which interfaces are 802.11; without it none is.
        std::vector<WifiInterface> wifi;
        if (!nl80211_.Interfaces(wifi)) wifi.clear();

        std::map<int, std::vector<net::Ipv4Prefix>> ipv4;
        for (nl_object* o = nl_cache_get_first(addresses.get()); o; o = nl_cache_get_next(o)) {
            auto* a = reinterpret_cast<rtnl_addr*>(o);
            if (rtnl_addr_get_family(a) != AF_INET) continue;
            net::Ipv4Prefix p;
            p.address = Ipv4Of(rtnl_addr_get_local(a));
            p.prefixLength = static_cast<std::uint8_t>(rtnl_addr_get_prefixlen(a));
            ipv4[rtnl_addr_get_ifindex(a)].push_back(p);
        }
        const std::vector<DefaultGateway> gateways = DefaultGateways(routes.get());

        StateFiles files(StateFileRoot());
        auto table = std::make_shared<net::AdapterTable>();
        std::vector<WirelessLink> wireless;
        for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
            auto* link = reinterpret_cast<rtnl_link*>(o);
            net::Adapter a;
            a.index = static_cast<std::uint32_t>(rtnl_link_get_ifindex(link));
            const char* name = rtnl_link_get_name(link);
            const std::string ifname = name ? name : "";
            const unsigned flags = rtnl_link_get_flags(link);
            const bool isWifi = std::any_of(wifi.begin(), wifi.end(),
                                            [&](const WifiInterface& w) { return w.ifindex == a.index; });
            a.type = MapInterfaceType(rtnl_link_get_arptype(link), flags, isWifi);
            if (nl_addr* hw = rtnl_link_get_addr(link)) {
                const auto* bytes = static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(hw));
                a.mac.assign(bytes, bytes + nl_addr_get_len(hw));
            }
            a.addresses = ipv4[static_cast<int>(a.index)];
            for (const DefaultGateway& g : gateways)
                if (g.ifindex == static_cast<int>(a.index) &&
                    std::find(a.gateways.begin(), a.gateways.end(), g.gateway) == a.gateways.end())
                    a.gateways.push_back(g.gateway);
            a.adminUp = (flags & IFF_UP) != 0;
            a.operStatus = MapOperStatus(rtnl_link_get_operstate(link), flags);
            a.mtu = rtnl_link_get_mtu(link);
            const GUID guid = net::InterfaceGuidFromName(ifname);
            a.adapterName = net::FormatGuid(guid);
            a.friendlyName = ifname;
            a.description = ifname;
            if (a.type != IF_TYPE_SOFTWARE_LOOPBACK) {
                std::vector<std::uint32_t> own;
                for (const auto& p : a.addresses) own.push_back(p.address);
                StateFacts facts = files.FactsFor(a.index, ifname, own);
                a.dnsSuffix = std::move(facts.dnsSuffix);
                a.dhcpServers = std::move(facts.dhcpServers);
            }
            if (isWifi) wireless.push_back({a.index, guid, a.adminUp, a.operStatus});
            table->push_back(std::move(a));
        }
        table_ = std::move(table);
        wireless_ = std::move(wireless);
        stamps_ = files.TakeStamps();
        return true;
    }

    std::mutex lock_;
    nl_sock* monitor_ = nullptr;  // owned, guarded by lock_; lives for the process
    nl_sock* dump_ = nullptr;     // owned, guarded by lock_
    Nl80211Client nl80211_;       // guarded by lock_
    bool stale_ = true;           // guarded by lock_
    unsigned rootGeneration_ = 0;  // guarded by lock_
    std::shared_ptr<const net::AdapterTable> table_ =
        std::make_shared<const net::AdapterTable>();  // guarded by lock_
    std::vector<WirelessLink> wireless_;              // guarded by lock_
    std::vector<FileStamp> stamps_;                   // guarded by lock_
};

LinuxNetwork& Instance() {
    static LinuxNetwork* system = new LinuxNetwork;  // never destroyed: callers may run at exit
    return *system;
}

}  // namespace

net::NetworkSystem& LinuxNetworkSystem() { return Instance(); }

void SetStateFileRoot(const std::string& root) {
    {
        std::lock_guard<std::mutex> guard(gRootLock);
        gRoot = root;
    }
    gRootGeneration.fetch_add(1);
}

void DropAdapterSnapshot() { Instance().Drop(); }

}  // namespace linuxsys
}  // namespace platform
