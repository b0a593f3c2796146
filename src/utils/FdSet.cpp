#include "utils/FdSet.h"

#include <climits>
#include <cstdint>

#include "utils/PosixSockets.h"

#ifndef _WIN32
#include <sys/epoll.h>
#include <unistd.h>
#endif

namespace {
#ifndef _WIN32
// Above this many entries a lasting set polls: the diff against its registrations is
// linear per entry, and the loops it is for wait on two or three descriptors.
constexpr std::size_t kMostLasting = 16;

constexpr int kAbsent = -1;
// The event bits asked for `fd` by all its entries (an entry may repeat; one asking for
// none still hears of errors and hang-ups, as with poll()), or kAbsent.
int WantedEvents(const std::vector<pollfd>& fds, int fd) {
    int events = kAbsent;
    for (const pollfd& entry : fds)
        if (entry.fd == fd) events = (events == kAbsent ? 0 : events) | entry.events;
    return events;
}
#endif
}  // namespace

FdSet::FdSet(Mode mode) : mode_(mode) {}

FdSet::~FdSet() {
#ifndef _WIN32
    if (epoll_ >= 0) close(epoll_);
#endif
}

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
#ifndef _WIN32
    if (mode_ == Mode::kLasting && fds_.size() <= kMostLasting && SyncRegistrations())
        return WaitRegistered(timeout);
#else
    (void)mode_;  // Windows has no lasting wait
#endif
    return Poll(timeout);
}

int FdSet::Poll(int timeout) {
    // With an empty set this just waits, as select() with no descriptors does.
    const int ready = poll(fds_.empty() ? nullptr : fds_.data(), fds_.size(), timeout);
    if (ready < 0) {
        // Interrupted or failed: report nothing ready rather than whatever is left over.
        for (pollfd& entry : fds_) entry.revents = 0;
        return -1;
    }
    return ready;
}

#ifndef _WIN32
bool FdSet::SyncRegistrations() {
    if (epoll_ < 0) epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    // Gone from the set: unregistered first, so a wait never reports what was not asked for.
    for (std::size_t i = 0; i < registered_.size();) {
        if (WantedEvents(fds_, registered_[i].fd) != kAbsent) {
            ++i;
            continue;
        }
        epoll_event unused{};
        // Failing only if the descriptor was closed, which took its registration with it.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, registered_[i].fd, &unused);
        registered_[i] = registered_.back();
        registered_.pop_back();
    }
    for (const pollfd& entry : fds_) {
        const auto wanted = static_cast<short>(WantedEvents(fds_, entry.fd));
        pollfd* known = nullptr;
        for (pollfd& r : registered_)
            if (r.fd == entry.fd) known = &r;
        if (known != nullptr && known->events == wanted) continue;
        epoll_event event{};
        event.events = static_cast<std::uint32_t>(static_cast<unsigned short>(wanted));
        event.data.fd = entry.fd;
        // A descriptor that is not open, a regular file, no room for a watch: poll() reports
        // the first and waits on the others as it always has.
        if (epoll_ctl(epoll_, known != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry.fd, &event) !=
            0)
            return false;
        if (known != nullptr) {
            known->events = wanted;
        } else {
            pollfd added{};
            added.fd = entry.fd;
            added.events = wanted;
            registered_.push_back(added);
        }
    }
    return true;
}

int FdSet::WaitRegistered(int timeout) {
    epoll_event events[kMostLasting];
    const int count = epoll_wait(epoll_, events, static_cast<int>(kMostLasting), timeout);
    if (count < 0) return -1;  // nothing was marked
    int ready = 0;
    // As poll() counts: entries with something to report.
    for (pollfd& entry : fds_) {
        for (int i = 0; i < count; ++i)
            if (events[i].data.fd == entry.fd)
                entry.revents = static_cast<short>((entry.events & events[i].events) |
                                                   (events[i].events & (POLLERR | POLLHUP)));
        if (entry.revents != 0) ++ready;
    }
    return ready;
}
#endif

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
