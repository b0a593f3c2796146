// A set of descriptors to wait on, built anew before each wait. Backed by poll(), so it has
// no descriptor-number limit. Used by one thread at a time.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // pollfd, POLLIN, POLLOUT
#else
#include <poll.h>
#endif

#include <vector>

class FdSet {
public:
    FdSet();
    ~FdSet();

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
    std::vector<pollfd> fds_;
};
