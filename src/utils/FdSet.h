// A set of descriptors to wait on, built anew before each wait. Backed by poll() (or, for a
// lasting set, epoll), so it has no descriptor-number limit. Used by one thread at a time.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // pollfd, POLLIN, POLLOUT
#else
#include <poll.h>
#endif

#include <vector>

class FdSet {
public:
    // How a wait registers the set with the system.
    // kRebuilt: anew on every wait (poll), so a descriptor may be closed, and its number
    // reused, at any time between waits.
    // kLasting: a small set's registrations are kept between waits and only what changed is
    // registered again (an epoll instance on Linux; Windows has no such wait and polls as
    // kRebuilt does), so a loop that waits on the same few descriptors pass after pass pays
    // for the wait alone. Once the owner has closed a descriptor, no later wait of the set
    // may have its number in it: poll() would report POLLNVAL, this set would keep the
    // closed file's registration and report nothing for that number, even once reused.
    enum class Mode { kRebuilt, kLasting };

    explicit FdSet(Mode mode = Mode::kRebuilt);
    ~FdSet();
    FdSet(const FdSet&) = delete;
    FdSet& operator=(const FdSet&) = delete;

    void Reset();
    // events: POLLIN / POLLOUT bits.
    void Add(int fd, short events);
    // A wait without a time limit: it ends only when a descriptor in the set is ready.
    static constexpr unsigned long kNoTimeout = static_cast<unsigned long>(-1);

    // Waits at most `ms` milliseconds (kNoTimeout: until a descriptor is ready; other values
    // above INT_MAX count as INT_MAX); the number of ready descriptors, 0 on timeout,
    // negative on failure.
    int SelectMilliSeconds(unsigned long ms);
    // What the last wait reported for `fd` (0 when it is not in the set).
    short ReturnedEvents(int fd) const;
    // Has `fd`'s entries report `events` as if a wait had, without one: for a caller that
    // tries a non-blocking call before it waits.
    void MarkReady(int fd, short events);

private:
    int Poll(int timeout);
#ifndef _WIN32
    // The kLasting wait; false when the registrations cannot be brought up to date (the set
    // then polls this once).
    bool SyncRegistrations();
    int WaitRegistered(int timeout);

    int epoll_ = -1;
    std::vector<pollfd> registered_;  // fd and the events registered for it
#endif
    Mode mode_;
    std::vector<pollfd> fds_;
};
