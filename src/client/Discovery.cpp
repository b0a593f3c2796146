/*
 * Finds hosts that advertise one service type on the local network by running avahi's event loop
 * on the calling thread for a limited time. Lookup::Run sets up the client and browser, OnBrowse
 * starts a resolver for a new instance, and OnResolve stores its answer. The callbacks report
 * through members that Run's loop reads between turns: failure_ ends the run with an error and
 * done_ ends it early. Discover gathers what was seen in the whole time, while ResolveInstance
 * stops at the first answer for one name.
 */
#include "client/Discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <tuple>

#include "client/ClientText.h"

namespace qxclient {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServiceType = "_qxmp._tcp";

// One run of avahi's event loop on this thread: a client, a browser for the service type,
// a resolver per instance seen. With `target` set, the first instance of that name that
// resolves ends the run.
class Lookup {
public:
    // An empty target means no filter, and done_ then stays false.
    explicit Lookup(std::string target = {}) : target_(std::move(target)) {}
    ~Lookup() {
        // The client is freed first because it runs on the poll object. Either pointer is still
        // null if Run ended early or was not called.
        if (client_ != nullptr) avahi_client_free(client_);  // its browser and resolvers too
        if (poll_ != nullptr) avahi_simple_poll_free(poll_);
    }
    // Avahi holds this object's address as callback data, and two members are owned pointers, so
    // it must not be copied.
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    // Returns true also when the time runs out or stop is set; error is written only on false.
    // Call it once per object, since the destructor frees just the one client and poll object
    // stored here.
    bool Run(int ms, const volatile std::sig_atomic_t* stop, std::string& error) {
        poll_ = avahi_simple_poll_new();
        if (poll_ == nullptr) {
            error = "out of memory";
            return false;
        }
        int rc = 0;
        // Avahi may call OnClient before this returns, while client_ is still null, so that
        // callback uses its own client argument.
        client_ = avahi_client_new(avahi_simple_poll_get(poll_), AvahiClientFlags(0), &OnClient,
                                   this, &rc);
        if (client_ == nullptr) {
            error = "cannot reach avahi-daemon: " + std::string(avahi_strerror(rc));
            return false;
        }
        if (avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType,
                                      nullptr, AvahiLookupFlags(0), &OnBrowse, this) == nullptr) {
            error = "cannot browse: " + std::string(avahi_strerror(avahi_client_errno(client_)));
            return false;
        }
        // The time starts after the setup and is measured on a steady clock, so changes to the
        // system time do not affect it.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!done_ && failure_.empty() && !(stop != nullptr && *stop)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // Keeps zero and negative waits away from the call below, where a negative one means
            // no limit. With 250 ms and no events, the turns wait about 100, 100 and 50 ms; an ms
            // of 0 ends before the first turn.
            if (left <= 0) break;
            // Short turns, so an interrupt is seen soon.
            if (avahi_simple_poll_iterate(poll_,
                                          static_cast<int>(std::min<long long>(left, 100))) != 0)
                break;
        }
        // Tested after the loop, so a failure from the last turn is reported even if the time is
        // also up or a host was found.
        if (!failure_.empty()) {
            error = failure_;
            return false;
        }
        return true;
    }

    // The map is ordered by interface and protocol first, so the list is sorted again by name. An
    // instance seen on two interfaces stays as two entries.
    std::vector<FoundHost> Hosts() const {
        std::vector<FoundHost> out;
        for (const auto& [key, host] : found_) out.push_back(host);
        std::sort(out.begin(), out.end(), [](const FoundHost& a, const FoundHost& b) {
            return std::tie(a.name, a.address, a.port) < std::tie(b.name, b.address, b.port);
        });
        return out;
    }
    bool Done() const { return done_; }
    const FoundHost& First() const { return first_; }
    const std::vector<std::string>& Notes() const { return notes_; }

private:
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

    static void OnClient(AvahiClient* client, AvahiClientState state, void* self) {
        auto* me = static_cast<Lookup*>(self);
        if (state == AVAHI_CLIENT_FAILURE)
            me->failure_ =
                "lost avahi-daemon: " + std::string(avahi_strerror(avahi_client_errno(client)));
    }

    static void OnBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                         AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                         const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
        auto* me = static_cast<Lookup*>(self);
        AvahiClient* client = avahi_service_browser_get_client(browser);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                // The target must equal the whole instance name. The resolver made below is not
                // stored, because OnResolve frees it.
                if (!me->target_.empty() && me->target_ != name) break;
                // The address family of the answer follows the one it was seen on.
                if (avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                               protocol, AvahiLookupFlags(0), &OnResolve,
                                               me) == nullptr)
                    me->notes_.push_back("cannot resolve '" + Printable(name) +
                                         "': " + avahi_strerror(avahi_client_errno(client)));
                break;
            case AVAHI_BROWSER_REMOVE:
                // Drops the entry for this interface and protocol only; the same name seen
                // elsewhere stays.
                me->found_.erase(Key{interface, protocol, name});
                break;
            case AVAHI_BROWSER_FAILURE:
                me->failure_ =
                    "browsing failed: " + std::string(avahi_strerror(avahi_client_errno(client)));
                break;
            default:  // the cache's end and "all for now": the run lasts its whole time anyway
                break;
        }
    }

    static void OnResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                          AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                          const char*, const char*, const char*, const AvahiAddress* address,
                          std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                          void* self) {
        auto* me = static_cast<Lookup*>(self);
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            FoundHost host;
            host.name = name;
            host.port = port;
            char ifname[IF_NAMESIZE] = {};
            // If the interface has no name any more, the field stays empty and a link-local
            // address below gets no suffix.
            if (::if_indextoname(static_cast<unsigned>(interface), ifname) != nullptr)
                host.interface = ifname;
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            // The mask 0xc0 below lets second bytes 0x80 to 0xbf pass, which is the /10 range:
            // fe80::1 seen on eth0 becomes fe80::1%eth0.
            host.address = text;
            // fe80::/10 means nothing without the interface it belongs to.
            if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
                (address->data.ipv6.address[1] & 0xc0) == 0x80 && !host.interface.empty())
                host.address += "%" + host.interface;
            // Each TXT entry is copied with its stored size, so zero bytes inside it are kept.
            for (AvahiStringList* t = txt; t != nullptr; t = avahi_string_list_get_next(t))
                host.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(t)),
                                      avahi_string_list_get_size(t));
            std::sort(host.txt.begin(), host.txt.end());
            // One turn may deliver several answers, and done_ keeps the first. The copy is taken
            // before host is moved into the map below.
            if (!me->target_.empty() && !me->done_) {
                me->first_ = host;
                me->done_ = true;
            }
            me->found_[Key{interface, protocol, name}] = std::move(host);
        } else if (event == AVAHI_RESOLVER_FAILURE) {
            // A note does not end the run, since the same instance may still resolve on another
            // interface or protocol.
            me->notes_.push_back(
                "cannot resolve '" + Printable(name) + "': " +
                avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
        }
        // Freed after its first event, found or failed, so later changes to this instance's
        // address or TXT entries are not followed. It must come last, as the failure branch still
        // reads the client from the resolver.
        avahi_service_resolver_free(resolver);
    }

    std::string target_;
    AvahiSimplePoll* poll_ = nullptr;  // owned
    AvahiClient* client_ = nullptr;    // owned
    std::map<Key, FoundHost> found_;
    std::vector<std::string> notes_;
    // Empty means no failure; any text here stops Run's loop.
    std::string failure_;
    bool done_ = false;
    // Filled only once done_ is true.
    FoundHost first_;
};

}  // namespace

bool Discover(int ms, const volatile std::sig_atomic_t* stop, std::vector<FoundHost>& hosts,
              std::vector<std::string>& notes, std::string& error) {
    Lookup lookup;
    const bool ok = lookup.Run(ms, stop, error);
    // Hosts and notes are handed over even when the run failed, so the caller gets what was found
    // before the failure.
    hosts = lookup.Hosts();
    notes = lookup.Notes();
    return ok;
}

bool ResolveInstance(const std::string& name, int ms, FoundHost& found, std::string& error) {
    Lookup lookup(name);
    // With no stop flag, the wait ends only on a match, a failure or the end of the time.
    if (!lookup.Run(ms, nullptr, error)) return false;
    // Run also succeeds when the time is up, so Done tells a match from a timeout. The caller's
    // found is written only on a match.
    if (!lookup.Done()) {
        error = "no host named '" + Printable(name) + "' on the local network within " +
                std::to_string(ms) + " ms";
        return false;
    }
    found = lookup.First();
    return true;
}

}  // namespace qxclient
