#include "platform/linux/LinuxNetwork.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/route.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/LogRoute.h"
#include "platform/Mutex.h"
#include "platform/Win32.h"
#include "platform/linux/LinuxNetworkWifi.h"

namespace platform {
namespace linuxsys {
namespace {

// Larger state files are read from their end: a dhclient lease file grows with every
// renewal and its newest leases are last.
constexpr off_t kStateFileReadLimit = 1 << 20;
constexpr int kDumpAttempts = 3;  // a dump interrupted by a concurrent change is retried

struct CacheFree {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using CachePtr = std::unique_ptr<nl_cache, CacheFree>;

// ---- State file root ----

QX::Mutex gRootLock;
std::atomic<unsigned> gRootGeneration{0};

std::string& RootText() QX_REQUIRES(gRootLock) {
    static std::string* root = new std::string("/");
    return *root;
}

std::string StateFileRoot() {
    QX::MutexLock guard(gRootLock);
    return RootText();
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        const off_t start = st.st_size > kStateFileReadLimit ? st.st_size - kStateFileReadLimit : 0;
        text.assign(static_cast<std::size_t>(st.st_size - start), '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n =
                ::pread(fd, &text[got], text.size() - got, start + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    return ok;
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

bool StartsWith(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}
bool EndsWith(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::string WithSlash(std::string root) {
    if (root.empty() || root.back() != '/') root += '/';
    return root;
}

// Where the resolver and the DHCP clients keep their state, below the root.
const char* const kStateDirectories[] = {"run/systemd/resolve/netif",
                                         "run/systemd/netif/links",
                                         "run/systemd/netif/leases",
                                         "var/lib/NetworkManager",
                                         "var/lib/dhcp",
                                         "var/lib/dhclient"};

// Tells whether anything changed in the state directories: inotify watches on each
// directory (on its nearest existing ancestor while it does not exist), so that an
// unchanged system costs one poll. The inotify descriptor is kept for the process (closing
// one waits for the kernel's grace period); each Arm adds the watches now wanted and drops
// the others. Without inotify, Armed() is false and the caller compares file stamps.
class StateDirectoryWatch {
public:
    StateDirectoryWatch() = default;
    StateDirectoryWatch(const StateDirectoryWatch&) = delete;
    StateDirectoryWatch& operator=(const StateDirectoryWatch&) = delete;
    ~StateDirectoryWatch() {
        if (fd_ >= 0) ::close(fd_);
    }

    void Arm(const std::string& root) {
        if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_TO |
                                        IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
        std::vector<int> wanted;
        for (const char* dir : kStateDirectories) {
            std::string path = root + dir;
            struct stat st {};
            while (::stat(path.c_str(), &st) != 0 && path.size() > root.size()) {
                const auto slash = path.rfind('/', path.size() - 2);
                if (slash == std::string::npos) break;
                path = path.substr(0, slash + 1);
            }
            const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
            if (wd < 0) {
                armed_ = false;  // out of watches: fall back to stamps
                return;
            }
            wanted.push_back(wd);
        }
        for (int wd : watches_)
            if (std::find(wanted.begin(), wanted.end(), wd) == wanted.end())
                ::inotify_rm_watch(fd_, wd);
        watches_ = std::move(wanted);
        armed_ = true;
    }

    bool Armed() const { return armed_; }
    int fd() const { return armed_ ? fd_ : -1; }

    void Drain() {
        char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
    }

private:
    int fd_ = -1;
    bool armed_ = false;
    std::vector<int> watches_;
};

// The state files of the resolver and the DHCP clients, found once per table build.
class StateFiles {
public:
    // Reads every state file once; stamps are taken only when inotify is unavailable.
    StateFiles(std::string root, bool takeStamps)
        : root_(WithSlash(std::move(root))), takeStamps_(takeStamps) {
        if (takeStamps_)
            for (const char* dir : kStateDirectories) stamps_.push_back(StampOf(root_ + dir));
        for (const char* dir : {"run/systemd/resolve/netif/", "run/systemd/netif/links/",
                                "run/systemd/netif/leases/"})
            for (const std::string& name : ListDirectory(root_ + dir)) Read(root_ + dir + name);
        for (const std::string& dir : {root_ + "var/lib/dhcp/", root_ + "var/lib/dhclient/"})
            for (const std::string& name : ListDirectory(dir))
                if (StartsWith(name, "dhclient") &&
                    (EndsWith(name, ".leases") || EndsWith(name, ".lease")))
                    if (Read(dir + name)) dhclientFiles_.push_back(dir + name);
        const std::string nm = root_ + "var/lib/NetworkManager/";
        for (const std::string& name : ListDirectory(nm)) {
            if (StartsWith(name, "internal-") && EndsWith(name, ".lease")) {
                if (Read(nm + name)) networkManagerLeases_.push_back(nm + name);
            } else if (StartsWith(name, "dhclient") && EndsWith(name, ".lease")) {
                if (Read(nm + name)) dhclientFiles_.push_back(nm + name);
            }
        }
    }

    StateFacts FactsFor(std::uint32_t ifindex, const std::string& name,
                        const std::vector<std::uint32_t>& addresses) const {
        StateFacts facts;
        const std::string index = std::to_string(ifindex);
        const std::string* text = nullptr;
        // Highest priority first: the resolver's view, then networkd's, then the leases.
        if ((text = Text(root_ + "run/systemd/resolve/netif/" + index)))
            ApplyLinkDomains(*text, facts);
        if ((text = Text(root_ + "run/systemd/netif/links/" + index)))
            ApplyLinkDomains(*text, facts);
        if ((text = Text(root_ + "run/systemd/netif/leases/" + index)))
            ApplyKeyValueLease(*text, addresses, facts);
        for (const std::string& path : networkManagerLeases_)
            if (EndsWith(path, "-" + name + ".lease"))
                ApplyKeyValueLease(*Text(path), addresses, facts);
        for (const std::string& path : dhclientFiles_)
            ApplyDhclientLeases(*Text(path), name, addresses, facts);
        return facts;
    }

    const std::vector<FileStamp>& Stamps() const { return stamps_; }

private:
    const std::string* Text(const std::string& path) const {
        auto it = texts_.find(path);
        return it == texts_.end() ? nullptr : &it->second;
    }

    bool Read(const std::string& path) {
        std::string text;
        if (!ReadStateFile(path, text)) return false;
        // Files changed in place (dhclient appends) are stamped one by one; the others are
        // replaced by rename, which the directory stamps see.
        if (takeStamps_) stamps_.push_back(StampOf(path));
        texts_[path] = std::move(text);
        return true;
    }

    std::string root_;
    bool takeStamps_;
    std::vector<FileStamp> stamps_;
    std::vector<std::string> dhclientFiles_;
    std::vector<std::string> networkManagerLeases_;
    std::map<std::string, std::string> texts_;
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
        if (rtnl_route_get_family(route) != AF_INET ||
            rtnl_route_get_table(route) != RT_TABLE_MAIN ||
            rtnl_route_get_type(route) != RTN_UNICAST)
            continue;
        nl_addr* dst = rtnl_route_get_dst(route);
        if (dst && nl_addr_get_prefixlen(dst) != 0) continue;
        const int hops = rtnl_route_get_nnexthops(route);
        for (int i = 0; i < hops; ++i) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i);
            const std::uint32_t gateway = Ipv4Of(rtnl_route_nh_get_gateway(hop));
            if (gateway != 0)
                out.push_back(
                    {rtnl_route_nh_get_ifindex(hop), rtnl_route_get_priority(route), gateway});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const DefaultGateway& a, const DefaultGateway& b) {
        return a.priority < b.priority;
    });
    return out;
}

// One link of an RTM_GETLINK dump. The dump is made here rather than through libnl's
// link cache so that it can ask the kernel to leave out the interface statistics, which
// are most of a link dump's cost and of no use here.
struct LinkFacts {
    int ifindex = 0;
    unsigned flags = 0;
    unsigned short arptype = 0;
    std::string name;
    std::vector<std::uint8_t> hardwareAddress;
    std::uint8_t operstate = 0;
};

bool ParseLink(nlmsghdr* header, LinkFacts& out) {
    if (header->nlmsg_type != RTM_NEWLINK || !nlmsg_valid_hdr(header, sizeof(ifinfomsg)))
        return false;
    const auto* info = static_cast<const ifinfomsg*>(nlmsg_data(header));
    nlattr* tb[IFLA_MAX + 1] = {};
    if (nlmsg_parse(header, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) < 0) return false;
    out.ifindex = info->ifi_index;
    out.flags = info->ifi_flags;
    out.arptype = info->ifi_type;
    if (tb[IFLA_IFNAME]) {
        const char* name = static_cast<const char*>(nla_data(tb[IFLA_IFNAME]));
        out.name.assign(name, strnlen(name, static_cast<std::size_t>(nla_len(tb[IFLA_IFNAME]))));
    }
    if (tb[IFLA_ADDRESS]) {
        const auto* bytes = static_cast<const std::uint8_t*>(nla_data(tb[IFLA_ADDRESS]));
        out.hardwareAddress.assign(bytes, bytes + nla_len(tb[IFLA_ADDRESS]));
    }
    if (tb[IFLA_OPERSTATE] && nla_len(tb[IFLA_OPERSTATE]) >= 1)
        out.operstate = nla_get_u8(tb[IFLA_OPERSTATE]);
    return out.ifindex > 0;
}

bool DumpLinks(nl_sock* socket, std::vector<LinkFacts>& out) {
    out.clear();
    nl_msg* message = nlmsg_alloc_simple(RTM_GETLINK, NLM_F_DUMP);
    if (!message) return false;
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    const bool built = nlmsg_append(message, &request, sizeof request, NLMSG_ALIGNTO) == 0 &&
                       nla_put_u32(message, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS) == 0;
    const int sent = built ? nl_send_auto(socket, message) : -1;
    nlmsg_free(message);
    if (sent < 0) return false;
    nl_cb* callbacks = nl_cb_alloc(NL_CB_DEFAULT);
    if (!callbacks) return false;
    auto onLink = [](nl_msg* msg, void* arg) -> int {
        LinkFacts link;
        if (ParseLink(nlmsg_hdr(msg), link))
            static_cast<std::vector<LinkFacts>*>(arg)->push_back(std::move(link));
        return NL_OK;
    };
    nl_cb_set(callbacks, NL_CB_VALID, NL_CB_CUSTOM, onLink, &out);
    const int received = nl_recvmsgs(socket, callbacks);
    nl_cb_put(callbacks);
    return received >= 0;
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
        QX::MutexLock guard(lock_);
        const DWORD error = MakeCurrent();
        if (error != ERROR_SUCCESS) return error;
        out = table_;
        return ERROR_SUCCESS;
    }

    DWORD WirelessInterfaces(std::vector<net::WirelessInterface>& out) override {
        QX::MutexLock guard(lock_);
        out.clear();
        const DWORD error = MakeCurrent();
        if (error != ERROR_SUCCESS) return error;
        if (wireless_.empty()) return ERROR_SUCCESS;  // nothing for nl80211 to tell
        std::vector<WifiInterface> wifi;
        if (!nl80211_.Interfaces(wifi)) return ERROR_GEN_FAILURE;
        for (const WirelessLink& link : wireless_) {
            auto it = std::find_if(wifi.begin(), wifi.end(), [&](const WifiInterface& w) {
                return w.ifindex == link.ifindex;
            });
            if (it == wifi.end()) continue;  // gone since the table was built
            net::WirelessInterface i;
            i.guid = link.guid;
            i.state = WlanStateOf(*it, link.adminUp, link.operStatus);
            out.push_back(std::move(i));
        }
        return ERROR_SUCCESS;
    }

    DWORD AvailableNetworks(const GUID& guid, std::vector<net::WirelessNetwork>& out) override {
        QX::MutexLock guard(lock_);
        const DWORD error = MakeCurrent();
        if (error != ERROR_SUCCESS) return error;
        auto link = std::find_if(wireless_.begin(), wireless_.end(),
                                 [&](const WirelessLink& l) { return l.guid == guid; });
        if (link == wireless_.end()) return ERROR_NOT_FOUND;
        std::vector<WifiInterface> wifi;
        if (!nl80211_.Interfaces(wifi)) return ERROR_GEN_FAILURE;
        auto self = std::find_if(wifi.begin(), wifi.end(), [&](const WifiInterface& w) {
            return w.ifindex == link->ifindex;
        });
        if (self == wifi.end()) return ERROR_NOT_FOUND;
        std::vector<WifiBss> bss;
        if (!nl80211_.Scan(link->ifindex, bss)) return ERROR_GEN_FAILURE;
        out = NetworksFromScan(bss, *self);
        return ERROR_SUCCESS;
    }

    void Drop() {
        QX::MutexLock guard(lock_);
        stale_ = true;
    }

private:
    // Makes table_ describe the system as it is now.
    DWORD MakeCurrent() QX_REQUIRES(lock_) {
        if (!monitor_ && !OpenSockets()) {
            ReportFailure("cannot open rtnetlink sockets; the system reports no adapters");
            return ERROR_NOT_SUPPORTED;
        }
        LookForChanges();
        const unsigned generation = gRootGeneration.load();
        if (generation != rootGeneration_) {
            rootGeneration_ = generation;
            stale_ = true;
            filesStale_ = true;
        }
        if (!stale_) return ERROR_SUCCESS;
        // Cleared before dumping: a change announced while the dump runs stays queued on
        // the monitor and makes the next call dump again.
        stale_ = false;
        for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
            if (Rebuild()) {
                failing_ = false;
                return ERROR_SUCCESS;
            }
            ReconnectDumpSocket();  // whatever a broken dump left queued goes with it
        }
        stale_ = true;
        ReportFailure("rtnetlink dumps keep failing; the adapter calls fail until they work");
        return ERROR_GEN_FAILURE;
    }

    // One line when the system starts failing, not one per enumeration.
    void ReportFailure(const char* what) QX_REQUIRES(lock_) {
        if (!failing_)
            QX_PLATFORM_LOG(platform::kLogWarning) << "LinuxNetwork::MakeCurrent: " << what;
        failing_ = true;
    }

    void ReconnectDumpSocket() QX_REQUIRES(lock_) {
        nl_sock* fresh = nl_socket_alloc();
        if (!fresh) return;
        if (nl_connect(fresh, NETLINK_ROUTE) != 0) {
            nl_socket_free(fresh);
            return;
        }
        nl_socket_free(dump_);
        dump_ = fresh;
    }

    bool OpenSockets() QX_REQUIRES(lock_) {
        nl_sock* monitor = nl_socket_alloc();
        nl_sock* dump = nl_socket_alloc();
        const bool ok = monitor && dump && nl_connect(monitor, NETLINK_ROUTE) == 0 &&
                        nl_socket_add_memberships(monitor, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                                  RTNLGRP_IPV4_ROUTE, 0) == 0 &&
                        nl_socket_set_nonblocking(monitor) == 0 &&
                        nl_connect(dump, NETLINK_ROUTE) == 0;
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

    // One poll over the kernel's announcements and the state directories; only what is
    // ready gets read.
    void LookForChanges() QX_REQUIRES(lock_) {
        pollfd fds[2] = {{nl_socket_get_fd(monitor_), POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
        const nfds_t count = watch_.Armed() ? 2 : 1;
        if (::poll(fds, count, 0) > 0) {
            if (fds[0].revents) DrainMonitor();
            if (count == 2 && fds[1].revents) {
                watch_.Drain();
                filesStale_ = true;
            }
        }
        if (!watch_.Armed() && StampsChanged()) filesStale_ = true;
        if (filesStale_) stale_ = true;
    }

    void DrainMonitor() QX_REQUIRES(lock_) {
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

    bool StampsChanged() const QX_REQUIRES(lock_) {
        return std::any_of(stamps_.begin(), stamps_.end(),
                           [](const FileStamp& s) { return !SameStamp(s, StampOf(s.path)); });
    }

    // Dumps links, addresses and routes and makes table_ and wireless_ from them; false when
    // a dump fails (the old table stays).
    bool Rebuild() QX_REQUIRES(lock_) {
        std::vector<LinkFacts> links;
        if (!DumpLinks(dump_, links)) return false;
        nl_cache* raw = nullptr;
        if (rtnl_addr_alloc_cache(dump_, &raw) < 0) return false;
        CachePtr addresses(raw);
        raw = nullptr;
        if (rtnl_route_alloc_cache(dump_, AF_INET, 0, &raw) < 0) return false;
        CachePtr routes(raw);

        RefreshStateFiles();
        const std::vector<WifiInterface> wifi = WirelessInterfaces(links);
        std::map<int, std::vector<net::Ipv4Prefix>> ipv4 = Ipv4ByLink(addresses.get());
        const std::vector<DefaultGateway> gateways = DefaultGateways(routes.get());

        auto table = std::make_shared<net::AdapterTable>();
        std::vector<WirelessLink> wireless;
        for (const LinkFacts& link : links) {
            const bool isWifi = std::any_of(wifi.begin(), wifi.end(), [&](const WifiInterface& w) {
                return w.ifindex == static_cast<std::uint32_t>(link.ifindex);
            });
            const GUID guid = net::InterfaceGuidFromName(link.name);
            net::Adapter a = AdapterOf(link, isWifi, guid, ipv4[link.ifindex], gateways);
            if (isWifi) wireless.push_back({a.index, guid, a.adminUp, a.operStatus});
            table->push_back(std::move(a));
        }
        table_ = std::move(table);
        wireless_ = std::move(wireless);
        return true;
    }

    // The state files are read again only when they have changed. Watching starts before
    // they are read, so a change made while they are read is seen next time.
    void RefreshStateFiles() QX_REQUIRES(lock_) {
        if (!filesStale_ && files_) return;
        const std::string root = StateFileRoot();
        watch_.Arm(WithSlash(root));
        files_ = std::make_unique<StateFiles>(root, !watch_.Armed());
        stamps_ = files_->Stamps();
        filesStale_ = false;
    }

    // nl80211 decides which interfaces are 802.11; without it none is. It can only appear
    // with a driver that brings new interfaces, so while it is missing it is asked again only
    // when the set of links has changed.
    std::vector<WifiInterface> WirelessInterfaces(const std::vector<LinkFacts>& links)
        QX_REQUIRES(lock_) {
        std::vector<int> indexes;
        for (const LinkFacts& link : links) indexes.push_back(link.ifindex);
        std::vector<WifiInterface> wifi;
        if (!nl80211Missing_ || indexes != linksWithoutNl80211_) {
            if (!nl80211_.Interfaces(wifi)) wifi.clear();
            nl80211Missing_ = !nl80211_.Available();
            linksWithoutNl80211_ = std::move(indexes);
        }
        return wifi;
    }

    static std::map<int, std::vector<net::Ipv4Prefix>> Ipv4ByLink(nl_cache* addresses) {
        std::map<int, std::vector<net::Ipv4Prefix>> ipv4;
        for (nl_object* o = nl_cache_get_first(addresses); o; o = nl_cache_get_next(o)) {
            auto* a = reinterpret_cast<rtnl_addr*>(o);
            if (rtnl_addr_get_family(a) != AF_INET) continue;
            net::Ipv4Prefix p;
            p.address = Ipv4Of(rtnl_addr_get_local(a));
            p.prefixLength = static_cast<std::uint8_t>(rtnl_addr_get_prefixlen(a));
            ipv4[rtnl_addr_get_ifindex(a)].push_back(p);
        }
        return ipv4;
    }

    // One link as the IP helper's adapter row; the resolver's and DHCP client's facts from
    // the state files for every link but loopback.
    net::Adapter AdapterOf(const LinkFacts& link, bool isWifi, const GUID& guid,
                           const std::vector<net::Ipv4Prefix>& addresses,
                           const std::vector<DefaultGateway>& gateways) const QX_REQUIRES(lock_) {
        net::Adapter a;
        a.index = static_cast<std::uint32_t>(link.ifindex);
        const std::string& ifname = link.name;
        const unsigned flags = link.flags;
        a.type = MapInterfaceType(link.arptype, flags, isWifi);
        a.mac = link.hardwareAddress;
        a.addresses = addresses;
        for (const DefaultGateway& g : gateways)
            if (g.ifindex == static_cast<int>(a.index) &&
                std::find(a.gateways.begin(), a.gateways.end(), g.gateway) == a.gateways.end())
                a.gateways.push_back(g.gateway);
        a.adminUp = (flags & IFF_UP) != 0;
        a.operStatus = MapOperStatus(link.operstate, flags);
        a.adapterName = net::FormatGuid(guid);
        a.friendlyName = ifname;
        if (a.type != IF_TYPE_SOFTWARE_LOOPBACK) {
            std::vector<std::uint32_t> own;
            for (const auto& p : a.addresses) own.push_back(p.address);
            StateFacts facts = files_->FactsFor(a.index, ifname, own);
            a.dnsSuffix = std::move(facts.dnsSuffix);
            a.dhcpServers = std::move(facts.dhcpServers);
        }
        return a;
    }

    QX::Mutex lock_;
    nl_sock* monitor_ QX_GUARDED_BY(lock_) = nullptr;  // owned; lives for the process
    nl_sock* dump_ QX_GUARDED_BY(lock_) = nullptr;     // owned
    Nl80211Client nl80211_ QX_GUARDED_BY(lock_);
    bool nl80211Missing_ QX_GUARDED_BY(lock_) = false;
    std::vector<int> linksWithoutNl80211_ QX_GUARDED_BY(lock_);  // the links when it was missing
    bool stale_ QX_GUARDED_BY(lock_) = true;
    bool failing_ QX_GUARDED_BY(lock_) = false;  // the last attempt failed (and was logged)
    unsigned rootGeneration_ QX_GUARDED_BY(lock_) = 0;
    std::shared_ptr<const net::AdapterTable> table_ QX_GUARDED_BY(lock_) =
        std::make_shared<const net::AdapterTable>();
    std::vector<WirelessLink> wireless_ QX_GUARDED_BY(lock_);
    std::vector<FileStamp> stamps_ QX_GUARDED_BY(lock_);  // used without inotify
    StateDirectoryWatch watch_ QX_GUARDED_BY(lock_);
    std::unique_ptr<StateFiles> files_ QX_GUARDED_BY(lock_);
    bool filesStale_ QX_GUARDED_BY(lock_) = true;
};

LinuxNetwork& Instance() {
    static LinuxNetwork* system = new LinuxNetwork;  // never destroyed: callers may run at exit
    return *system;
}

}  // namespace

net::NetworkSystem& LinuxNetworkSystem() {
    return Instance();
}

void SetStateFileRoot(const std::string& root) {
    {
        QX::MutexLock guard(gRootLock);
        RootText() = root;
    }
    gRootGeneration.fetch_add(1);
}

void DropAdapterSnapshot() {
    Instance().Drop();
}

}  // namespace linuxsys
}  // namespace platform
