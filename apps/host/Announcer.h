// Announces qxmp-host on the local network with DNS-SD over multicast DNS, through the
// system's own responder (avahi-daemon, reached over D-Bus with libavahi-client), so that a
// mobile client finds the display without being told its address.
//
// What is announced: one service of type _qxmp._tcp on the port the host listens on, with an
// instance name and the TXT records of AnnouncementTxt. A name taken by another service is
// replaced by the responder's alternative ("Name #2") and announced again; when the responder
// goes away (stopped, restarted) or is not there yet, the announcement follows it as soon as
// it is back. A host without a responder logs one warning and serves as before.
//
// Threads: Start and Stop are called by the host's main thread; everything else runs on the
// announcer's own thread (avahi's threaded poll), which owns the client, the entry group and
// the retry timer. The main thread touches them only while it holds the poll's lock (in
// Start) or after the thread has been stopped (in Stop).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Mutex.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace qxhost {

// The DNS-SD service type of the host.
constexpr const char* kServiceType = "_qxmp._tcp";

// The instance, where and with which TXT records; plain data, built before the announcer.
struct Announcement {
    std::string name;
    int port = 0;
    int interfaceIndex = -1;  // AVAHI_IF_UNSPEC: every interface
    int protocol = -1;        // AVAHI_PROTO_UNSPEC (-1), AVAHI_PROTO_INET (0), _INET6 (1)
    std::vector<std::string> txt;
};

// Where an announcement for a host listening on `listenAddress` (numeric, as --listen takes
// it) belongs: the address family it accepts, and the interface that holds a specific
// address. False, with `why`, when nobody on the network could reach that address (loopback)
// or no interface holds it.
bool AnnouncementScope(const std::string& listenAddress, int& interfaceIndex, int& protocol,
                       std::string& why);

// The TXT records: the wire protocol's version and the host's version.
std::vector<std::string> AnnouncementTxt();

// A valid instance name: `requested` if given, else `hostName`, else "qxmp-host"; cut to the
// 63 bytes a DNS label holds, at a UTF-8 character boundary.
std::string InstanceName(const std::string& requested, const std::string& hostName);

class Announcer {
public:
    explicit Announcer(Announcement announcement);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Starts the announcer's thread and asks the responder to announce. False only when the
    // thread cannot be made; a missing responder is not a failure (one warning, and the
    // announcement follows when it appears).
    bool Start();
    // Withdraws the announcement and ends the thread. Idempotent.
    void Stop();

    // The name now established on the network (after any rename); empty while none is.
    std::string EstablishedName();

private:
    friend struct AnnouncerCallbacks;  // avahi's callbacks, typed as avahi declares them

    void Connect();
    void ScheduleReconnect(int delayMs);
    void Register(AvahiClient* client);
    void Rename();
    void SetEstablished(const std::string& name);

    Announcement announcement_;
    std::string name_;  // the name being announced: the requested one or its alternative
    AvahiThreadedPoll* poll_ = nullptr;  // owned
    AvahiClient* client_ = nullptr;      // owned; poll thread
    AvahiEntryGroup* group_ = nullptr;   // owned by client_; poll thread
    AvahiTimeout* retry_ = nullptr;      // owned by poll_; poll thread
    bool warned_ = false;                // one warning per stretch without a responder
    bool running_ = false;               // main thread

    QX::Mutex mutex_;
    std::string established_ QX_GUARDED_BY(mutex_);
};

// The announcer of a host listening on `listenAddress`:`port`, started, under
// InstanceName(requestedName, the machine's host name); null, with a log line, when the
// address cannot be reached from the network or the announcer cannot start.
std::unique_ptr<Announcer> AnnounceHost(const std::string& listenAddress, int port,
                                        const std::string& requestedName);

}  // namespace qxhost
