#include "utils/FdSet.h"

#include <climits>

#include "utils/PosixSockets.h"

FdSet::FdSet() = default;
FdSet::~FdSet() = default;

void FdSet::Reset() {
    fds_.clear();
}

void FdSet::Add(int fd, short events) {
    // poll() ignores negative descriptors; keeping them out keeps the set honest.
    if (fd < 0) return;
    pollfd entry{};
    entry.fd = fd;
    entry.events = events;
    fds_.push_back(entry);
}

int FdSet::SelectMilliSeconds(unsigned long ms) {
    int timeout = ms > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    if (ms == kNoTimeout) timeout = -1;
    for (pollfd& entry : fds_) entry.revents = 0;
    // With an empty set this just waits, as select() with no descriptors does.
    const int ready = poll(fds_.empty() ? nullptr : fds_.data(), fds_.size(), timeout);
    if (ready < 0) {
        // Interrupted or failed: report nothing ready rather than whatever is left over.
        for (pollfd& entry : fds_) entry.revents = 0;
        return -1;
    }
    return ready;
}

short FdSet::ReturnedEvents(int fd) const {
    // A descriptor added twice has two entries; what either reported counts.
    short events = 0;
    for (const pollfd& entry : fds_)
        if (entry.fd == static_cast<decltype(entry.fd)>(fd))
            events = static_cast<short>(events | entry.revents);
    return events;
}

void FdSet::MarkReady(int fd, short events) {
    for (pollfd& entry : fds_)
        if (entry.fd == static_cast<decltype(entry.fd)>(fd))
            entry.revents = static_cast<short>(entry.revents | events);
}
