#include "host/Announcer.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <glog/logging.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "common/QXAppDefaults.h"
#include "session/QXLog.h"

namespace qxhost {
namespace {

// The version of the wire format that docs/protocol.md describes.
constexpr int kProtocolVersion = 1;
// A DNS label, and so an instance name, holds at most 63 bytes.
constexpr std::size_t kMaxInstanceBytes = 63;
// Without D-Bus the client cannot even wait for the responder: ask again this often.
constexpr int kNoBusRetryMs = 5000;
// After the responder went away: a fresh client, which waits for it to come back.
constexpr int kReconnectMs = 250;
// Local names taken in a row before giving up (each try takes the next alternative).
constexpr int kMaxLocalRenames = 50;

// The interface holding `address` (of `family`, in network byte order), or 0.
int InterfaceHolding(int family, const void* address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    int index = 0;
    for (ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
        const bool same =
            family == AF_INET
                ? std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, address,
                              sizeof(in_addr)) == 0
                : std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, address,
                              sizeof(in6_addr)) == 0;
        if (same) index = static_cast<int>(::if_nametoindex(i->ifa_name));
    }
    ::freeifaddrs(list);
    return index;
}

}  // namespace

struct AnnouncerCallbacks {
    static void OnRetry(AvahiTimeout*, void* self) { static_cast<Announcer*>(self)->Connect(); }
    static void OnClientState(AvahiClient* client, AvahiClientState state, void* self);
    static void OnGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
};

bool AnnouncementScope(const std::string& listenAddress, int& interfaceIndex, int& protocol,
                       std::string& why) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, listenAddress.c_str(), &v4) == 1) {
        protocol = AVAHI_PROTO_INET;
        interfaceIndex = AVAHI_IF_UNSPEC;
        if (v4.s_addr == htonl(INADDR_ANY)) return true;
        if ((ntohl(v4.s_addr) >> 24) == 127) {
            why = "it listens on a loopback address";
            return false;
        }
        interfaceIndex = InterfaceHolding(AF_INET, &v4);
    } else if (::inet_pton(AF_INET6, listenAddress.c_str(), &v6) == 1) {
        // The wildcard socket is dual-stack (the host leaves IPV6_V6ONLY off).
        protocol = IN6_IS_ADDR_UNSPECIFIED(&v6) ? AVAHI_PROTO_UNSPEC : AVAHI_PROTO_INET6;
        interfaceIndex = AVAHI_IF_UNSPEC;
        if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            why = "it listens on a loopback address";
            return false;
        }
        interfaceIndex = InterfaceHolding(AF_INET6, &v6);
    } else {
        why = listenAddress + " is not a numeric address";
        return false;
    }
    if (interfaceIndex == 0) {
        why = "no interface holds " + listenAddress;
        return false;
    }
    return true;
}

std::vector<std::string> AnnouncementTxt() {
    return {"protocol=" + std::to_string(kProtocolVersion),
            std::string("version=") + qxapp::kVersion};
}

std::string InstanceName(const std::string& requested, const std::string& hostName) {
    std::string name = !requested.empty() ? requested : !hostName.empty() ? hostName : "qxmp-host";
    if (name.size() > kMaxInstanceBytes) {
        std::size_t cut = kMaxInstanceBytes;
        // Back up over continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

Announcer::Announcer(Announcement announcement)
    : announcement_(std::move(announcement)), name_(announcement_.name) {}

Announcer::~Announcer() {
    Stop();
}

bool Announcer::Start() {
    if (running_) return true;
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
        LOG(WARNING) << "cannot start the announcer: out of memory";
        return false;
    }
    // The first connection is made on the announcer's thread, like every later one, so the
    // callbacks never run on the main thread.
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    retry_ = api->timeout_new(api, &now, &AnnouncerCallbacks::OnRetry, this);
    if (retry_ == nullptr || avahi_threaded_poll_start(poll_) < 0) {
        LOG(WARNING) << "cannot start the announcer's thread";
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        retry_ = nullptr;
        return false;
    }
    running_ = true;
    return true;
}

void Announcer::Stop() {
    if (poll_ == nullptr) return;
    if (running_) avahi_threaded_poll_stop(poll_);  // joins the thread
    running_ = false;
    const std::string established = EstablishedName();
    if (group_ != nullptr) {
        // Freeing the group withdraws it: the responder sends its goodbye packets.
        avahi_entry_group_free(group_);
        group_ = nullptr;
        if (!established.empty())
            LOG(INFO) << "withdrew the announcement '" << qxlog::Escaped(established) << "'";
    }
    SetEstablished("");
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    avahi_threaded_poll_free(poll_);  // with the retry timer
    poll_ = nullptr;
    retry_ = nullptr;
}

std::string Announcer::EstablishedName() {
    QX::MutexLock lock(mutex_);
    return established_;
}

void Announcer::SetEstablished(const std::string& name) {
    QX::MutexLock lock(mutex_);
    established_ = name;
}

void Announcer::ScheduleReconnect(int delayMs) {
    timeval when{};
    avahi_elapse_time(&when, delayMs, 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    api->timeout_update(retry_, &when);
}

// Poll thread. A failed client is replaced here, never inside its own callback.
void Announcer::Connect() {
    if (client_ != nullptr) {
        avahi_client_free(client_);  // frees its group too
        client_ = nullptr;
        group_ = nullptr;
    }
    int error = 0;
    // NO_FAIL: with D-Bus up but no responder, the client waits for the responder to appear.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           &AnnouncerCallbacks::OnClientState, this, &error);
    if (client == nullptr) {
        group_ = nullptr;
        if (!warned_)
            LOG(WARNING) << "not announcing on the local network: cannot reach avahi-daemon ("
                         << avahi_strerror(error) << "); serving without, trying again every "
                         << kNoBusRetryMs / 1000 << " s";
        warned_ = true;
        ScheduleReconnect(kNoBusRetryMs);
        return;
    }
    client_ = client;
}

// Poll thread (and inside avahi_client_new, before client_ is set: use `client`).
void AnnouncerCallbacks::OnClientState(AvahiClient* client, AvahiClientState state, void* self) {
    auto* me = static_cast<Announcer*>(self);
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            me->warned_ = false;
            me->Register(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The responder is (re)naming the machine: withdraw until it runs again.
            if (me->group_ != nullptr) avahi_entry_group_reset(me->group_);
            me->SetEstablished("");
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!me->warned_)
                LOG(WARNING) << "not announcing on the local network: avahi-daemon is not "
                                "running; serving without, announcing once it runs";
            me->warned_ = true;
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(client);
            me->SetEstablished("");
            if (!me->warned_)
                LOG(WARNING) << "lost avahi-daemon (" << avahi_strerror(error)
                             << "); announcing again once it runs";
            me->warned_ = true;
            // The client is dead (its bus connection closed): a new one on the next turn.
            me->ScheduleReconnect(kReconnectMs);
            break;
        }
        default:
            break;
    }
}

// Poll thread.
void Announcer::Register(AvahiClient* client) {
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(client, &AnnouncerCallbacks::OnGroupState, this);
        if (group_ == nullptr) {
            LOG(WARNING) << "cannot announce: " << avahi_strerror(avahi_client_errno(client));
            return;
        }
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    AvahiStringList* txt = nullptr;
    for (const auto& record : announcement_.txt) txt = avahi_string_list_add(txt, record.c_str());
    for (int attempt = 0; attempt <= kMaxLocalRenames; ++attempt) {
        int rc = avahi_entry_group_add_service_strlst(
            group_, announcement_.interfaceIndex, announcement_.protocol, AvahiPublishFlags(0),
            name_.c_str(), kServiceType, nullptr, nullptr,
            static_cast<std::uint16_t>(announcement_.port), txt);
        if (rc == AVAHI_ERR_COLLISION && attempt < kMaxLocalRenames) {
            Rename();  // taken by another service of this machine
            continue;
        }
        if (rc >= 0) rc = avahi_entry_group_commit(group_);
        if (rc < 0) {
            LOG(WARNING) << "cannot announce '" << qxlog::Escaped(name_)
                         << "': " << avahi_strerror(rc);
            avahi_entry_group_reset(group_);
        }
        break;
    }
    avahi_string_list_free(txt);
}

void Announcer::Rename() {
    char* alternative = avahi_alternative_service_name(name_.c_str());
    if (alternative == nullptr) return;
    LOG(WARNING) << "the name '" << qxlog::Escaped(name_)
                 << "' is taken on the local network: announcing as '"
                 << qxlog::Escaped(alternative) << "'";
    name_ = alternative;
    avahi_free(alternative);
}

// Poll thread (and inside avahi_entry_group_new, before group_ is set: use `group`).
void AnnouncerCallbacks::OnGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                      void* self) {
    auto* me = static_cast<Announcer*>(self);
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            me->SetEstablished(me->name_);
            LOG(INFO) << "announced as '" << qxlog::Escaped(me->name_) << "' (" << kServiceType
                      << ", port " << me->announcement_.port << ")";
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another machine holds the name: the responder has withdrawn ours.
            me->SetEstablished("");
            me->Rename();
            avahi_entry_group_reset(group);
            me->Register(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            me->SetEstablished("");
            LOG(WARNING) << "the announcement failed: "
                         << avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)));
            break;
        default:
            break;
    }
}

std::unique_ptr<Announcer> AnnounceHost(const std::string& listenAddress, int port,
                                        const std::string& requestedName) {
    Announcement what;
    std::string why;
    if (!AnnouncementScope(listenAddress, what.interfaceIndex, what.protocol, why)) {
        LOG(INFO) << "not announcing on the local network: " << why;
        return nullptr;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    what.name = InstanceName(requestedName, host);
    what.port = port;
    what.txt = AnnouncementTxt();
    auto announcer = std::make_unique<Announcer>(std::move(what));
    if (!announcer->Start()) return nullptr;
    return announcer;
}

}  // namespace qxhost
