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
    // Waits at most `ms` milliseconds; the number of ready descriptors, 0 on timeout,
    // negative on failure.
    int SelectMilliSeconds(unsigned long ms);
    // What the last wait reported for `fd` (0 when it is not in the set).
    short ReturnedEvents(int fd) const;

private:
    std::vector<pollfd> fds_;
};
