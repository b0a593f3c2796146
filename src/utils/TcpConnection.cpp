#include "utils/TcpConnection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/MemoryBudget.h"
#include "platform/Mutex.h"
#include "session/QXLog.h"
#include "utils/PosixSockets.h"

namespace {

// Received bytes taken per ProcessFdSet, so one busy peer cannot hold the servicing thread;
// the rest stays in the socket and is read on the next pass.
constexpr std::size_t kReadBudgetPerPass = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// After a read-first pass that found nothing, how many passes that received bytes wait
// before one reads first again (see ReadBeforeWait).
constexpr unsigned kReadFirstRetry = 16;
// Unread bytes the codec may leave in the input buffer. Far above any frame the codec
// accepts; a tail this long means the stream is not being consumed at all.
constexpr std::size_t kMaxUnreadBytes = 16 * 1024 * 1024;
// Whatever the owner asks for, a peer that stops reading may not hold more than this in
// the output queue: the session passes the largest int, which would let one silent peer
// pin gigabytes.
constexpr std::size_t kMaxPendingCap = 16 * 1024 * 1024;
// Output queued and input buffers of all connections of the process together are charged to
// the process's memory budget (platform/MemoryBudget.h). Peers that do not read could
// otherwise pin the per-connection cap each (a gigabyte at 64 sessions), and peers that send
// most of a large frame could pin its size each. Each connection may still queue its fair
// share of output, and hold an input buffer of one pass's reading, whatever the others hold:
// a reading peer with a burst of replies, or with small frames, is not dropped because
// others misbehave.
constexpr std::size_t kFairShare = 1024 * 1024;
constexpr std::size_t kInputFloor = kReadBudgetPerPass + kReadChunk;

using Clock = std::chrono::steady_clock;
constexpr long long kNever = LLONG_MAX;  // no time: nothing queued, no partial frame

long long Ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}
Clock::time_point FromTicks(long long ticks) {
    return ticks == kNever ? Clock::time_point::max() : Clock::time_point(Clock::duration(ticks));
}
// After the peer's FIN, how long queued replies may take to leave before the connection
// ends anyway.
constexpr auto kDrainAfterPeerClose = std::chrono::milliseconds(5000);
// While the queue drains after the peer's FIN on a socket that poll reports hung up on every
// call (Windows does so for the FIN), the socket is left out of the wait and the queue tried
// this often instead, so the servicing thread does not spin.
constexpr unsigned long kDrainRetryMs = 10;

std::string ErrorText(int error) {
    return SocketErrorText(error);
}

// The peer's address as text. IPv4-mapped IPv6 addresses (from a dual-stack listener)
// read as the IPv4 dotted text, the form the rest of the system uses.
std::string AddressText(const sockaddr& addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &addr, sizeof in);
        if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return text;
    } else if (addr.sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &addr, sizeof in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, sizeof v4);
            if (inet_ntop(AF_INET, &v4, text, sizeof text)) return text;
        } else if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) {
            return text;
        }
    }
    QX_LOG("TcpConnection::TcpConnection", qxlog::kFailure)
        << "peer address of family " << addr.sa_family
        << " cannot be shown; the peer's address reads as empty";
    return std::string();
}

// One non-blocking send: the bytes taken (0 when the socket is full), or -1 with errno set.
ssize_t SendSome(int fd, const std::uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace

struct TcpConnection::Impl {
    struct Pending {
        std::shared_ptr<DataBuffer> buffer;  // shared with the sender; only read here
        std::size_t offset;                  // bytes of buffer->Data() already sent
    };

    std::string ip;          // fixed at construction
    std::size_t maxPending;  // fixed at construction
    // Written only under sendMutex; read without it on the servicing thread, which is the
    // only thread that closes them.
    std::atomic<int> fd{-1};
    std::atomic<int> wakeFd{-1};
    // Set once by whichever thread finds the connection dead; that thread logs why.
    std::atomic<bool> lost{false};
    // Servicing thread only.
    std::shared_ptr<DataBuffer> input = std::make_shared<DataBuffer>();
    std::size_t inputCharged = 0;  // the input buffer's storage, charged to the budget
    // Written on the servicing thread (received) or under sendMutex (output), read anywhere.
    std::atomic<long long> lastReceived{Ticks(Clock::now())};
    std::atomic<long long> partialSince{kNever};  // first byte of the incomplete frame held
    std::atomic<long long> stalledSince{kNever};  // queued output with no byte taken since
    // The peer has closed its sending side (FIN) with output still queued: nothing more is
    // read, the queue is written out until it is empty or the deadline passes.
    bool peerClosed = false;
    // Set when poll reports a hang-up during the drain: the socket is no longer waited on.
    bool hungUp = false;
    // The last ProcessFdSet received bytes (see ReadBeforeWait).
    bool receivedLastPass = false;
    // This pass reads without having waited; whether the last such pass found bytes; the
    // passes that waited since, though they could have read first.
    bool readingFirst = false;
    bool readFirstFound = true;
    unsigned waitedSinceReadFirst = 0;
    std::chrono::steady_clock::time_point drainDeadline;

    QX::Mutex sendMutex;
    std::deque<Pending> queue QX_GUARDED_BY(sendMutex);
    std::size_t pendingBytes QX_GUARDED_BY(sendMutex) = 0;  // unsent bytes in queue
    bool dropLogged QX_GUARDED_BY(sendMutex) = false;

    void WakeLocked() QX_REQUIRES(sendMutex) {
        const int wake = wakeFd.load();
        if (wake < 0) return;
        const std::uint64_t one = 1;
        // A full counter (never in practice) still leaves the descriptor readable.
        ssize_t ignored = write(wake, &one, sizeof one);
        (void)ignored;
    }

    ~Impl() { platform::ReturnMemory(inputCharged); }

    // Every change of pendingBytes goes through here, so the process-wide sum follows.
    void AddPendingLocked(std::size_t bytes) QX_REQUIRES(sendMutex) {
        if (pendingBytes == 0) stalledSince.store(Ticks(Clock::now()));
        pendingBytes += bytes;
        platform::ChargeMemory(bytes);
    }
    void RemovePendingLocked(std::size_t bytes) QX_REQUIRES(sendMutex) {
        pendingBytes -= bytes;
        platform::ReturnMemory(bytes);
        // The peer took bytes: it is reading, and the clock of its stall starts again.
        stalledSince.store(pendingBytes == 0 ? kNever : Ticks(Clock::now()));
    }
    void ClearQueueLocked() QX_REQUIRES(sendMutex) {
        queue.clear();
        RemovePendingLocked(pendingBytes);
    }

    // Follows the input buffer's storage in the budget. False when it grew past the
    // connection's floor while the process is over its budget.
    bool ChargeInput() {
        DataBuffer& in = *input;
        // A buffer that held a large frame gives its storage back once little is left in it.
        if (in.Capacity() > kInputFloor && in.Size() < in.Capacity() / 4) in.ShrinkToFit();
        const std::size_t now = in.Capacity();
        if (now <= inputCharged) {
            platform::ReturnMemory(inputCharged - now);
            inputCharged = now;
            return true;
        }
        const std::size_t growth = now - inputCharged;
        const bool fits = now <= kInputFloor || platform::MemoryFits(growth);
        platform::ChargeMemory(growth);
        inputCharged = now;
        return fits;
    }

    void MarkLostLocked() QX_REQUIRES(sendMutex) {
        lost.store(true);
        ClearQueueLocked();
        WakeLocked();
    }

    // Writes queued output until the socket is full. False on a write error.
    bool FlushLocked() QX_REQUIRES(sendMutex) {
        const int sock = fd.load();
        if (sock < 0) return false;
        while (!queue.empty()) {
            Pending& front = queue.front();
            const std::size_t left = front.buffer->Size() - front.offset;
            const ssize_t n = SendSome(sock, front.buffer->Data() + front.offset, left);
            if (n < 0) {
                QX_LOG("TcpConnection::ProcessWrite", qxlog::kFailure)
                    << "sending to " << ip << " failed: " << ErrorText(errno)
                    << "; connection lost";
                MarkLostLocked();
                return false;
            }
            if (n == 0) return true;  // socket full; POLLOUT brings us back
            const auto sent = static_cast<std::size_t>(n);
            RemovePendingLocked(sent);
            front.offset += sent;
            if (sent == left) queue.pop_front();
        }
        return true;
    }

    void Close() {
        QX::MutexLock lock(sendMutex);
        const int sock = fd.load();
        if (sock >= 0) {
            // Whatever the socket still takes goes out; the rest is dropped with the socket.
            if (!lost.load() && !queue.empty()) FlushLocked();
            ::CloseSocket(sock);
            fd.store(-1);
        }
        const int wake = wakeFd.load();
        if (wake >= 0) {
            ::CloseSocket(wake);
            wakeFd.store(-1);
        }
        ClearQueueLocked();
    }
};

TcpConnection::TcpConnection(unsigned int& socket, const sockaddr& addr, int maxPendingBytes)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.ip = AddressText(addr);
    d.maxPending = maxPendingBytes < 0 ? 0 : static_cast<std::size_t>(maxPendingBytes);
    if (d.maxPending > kMaxPendingCap) d.maxPending = kMaxPendingCap;

    if (socket > static_cast<unsigned int>(INT_MAX)) {
        QX_LOG("TcpConnection::TcpConnection", qxlog::kAnomaly)
            << "" << socket << " is not a socket descriptor; the connection counts as lost";
        d.lost.store(true);
    } else {
        const int sock = static_cast<int>(socket);
        const int flags = fcntl(sock, F_GETFL);
        if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
            // Not ours to close: a descriptor that fcntl rejects may not be open at all.
            QX_LOG("TcpConnection::TcpConnection", qxlog::kAnomaly)
                << "socket " << sock << " of " << d.ip
                << " cannot be made non-blocking: " << ErrorText(errno)
                << "; the connection counts as lost";
            d.lost.store(true);
        } else {
            d.fd.store(sock);
            // Frames are small and each should leave at once; a socket that is not TCP
            // (a socket pair in tests) refuses this, which is fine.
            const int on = 1;
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
    }

    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        QX_LOG("TcpConnection::TcpConnection", qxlog::kFailure)
            << "no wake descriptor for " << d.ip << ": " << ErrorText(errno)
            << "; output queued by other threads waits for the next poll";
    }
    d.wakeFd.store(wake);
}

TcpConnection::~TcpConnection() {
    impl_->Close();
}

std::string TcpConnection::GetIP() const {
    return impl_->ip;
}

bool TcpConnection::BuildFdSet(FdSet& set) {
    Impl& d = *impl_;
    // After the peer's FIN the socket stays readable for ever: only output is waited for.
    short events = d.peerClosed ? 0 : POLLIN;
    {
        QX::MutexLock lock(d.sendMutex);
        if (!d.queue.empty()) events = static_cast<short>(events | POLLOUT);
    }
    if (!d.hungUp) set.Add(d.fd.load(), events);
    set.Add(d.wakeFd.load(), POLLIN);
    return true;
}

bool TcpConnection::ReadBeforeWait(FdSet& set) {
    Impl& d = *impl_;
    if (!d.receivedLastPass || d.peerClosed || d.hungUp) return false;
    const int sock = d.fd.load();
    if (sock < 0) return false;
    // A peer that waits for each reply before it sends again (most clients) has sent nothing
    // yet when the reply is out: reading first would cost one recv that finds nothing on
    // every request. Once that happened, the socket is waited on, and read first again on
    // every kReadFirstRetry-th pass to see whether the peer now sends ahead.
    if (!d.readFirstFound && ++d.waitedSinceReadFirst < kReadFirstRetry) return false;
    d.waitedSinceReadFirst = 0;
    d.readingFirst = true;
    set.MarkReady(sock, POLLIN);
    return true;
}

bool TcpConnection::ProcessFdSet(FdSet& set) {
    Impl& d = *impl_;
    d.receivedLastPass = false;
    const bool readingFirst = d.readingFirst;
    d.readingFirst = false;
    if (d.lost.load()) return false;
    const int sock = d.fd.load();
    if (sock < 0) return false;  // closed

    // Drained before the queue is written, so a wake that comes after this still counts.
    const int wake = d.wakeFd.load();
    if (wake >= 0 && (set.ReturnedEvents(wake) & POLLIN)) {
        std::uint64_t count = 0;
        ssize_t ignored = read(wake, &count, sizeof count);
        (void)ignored;
    }

    const short events = set.ReturnedEvents(sock);
    if (events & POLLNVAL) {
        QX_LOG("TcpConnection::ProcessFdSet", qxlog::kFailure)
            << "socket of " << d.ip << " is not open; connection lost";
        d.lost.store(true);
        return false;
    }
    // A hang-up reported once the peer's FIN was read reports nothing new, and would end
    // every later wait at once.
    if (d.peerClosed && (events & POLLHUP)) d.hungUp = true;
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        if (!d.peerClosed && !ProcessRead()) {
            d.lost.store(true);
            return false;
        }
        if (readingFirst) d.readFirstFound = d.receivedLastPass;
        if (events & POLLERR) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
                QX_LOG("TcpConnection::ProcessFdSet", qxlog::kFailure)
                    << "connection to " << d.ip << " failed: " << ErrorText(error)
                    << "; connection lost";
                d.lost.store(true);
                return false;
            }
        }
    }
    if (!ProcessWrite()) {
        d.lost.store(true);
        return false;
    }
    if (d.peerClosed && !DrainGoesOn()) {
        d.lost.store(true);
        return false;
    }
    // A sender may have found the connection dead (output limit, write error) meanwhile.
    return !d.lost.load();
}

bool TcpConnection::DrainGoesOn() {
    Impl& d = *impl_;
    QX::MutexLock lock(d.sendMutex);
    if (d.queue.empty()) {
        QX_LOG("TcpConnection::ProcessRead", qxlog::kProgress) << "connection closed by " << d.ip;
        return false;
    }
    if (std::chrono::steady_clock::now() < d.drainDeadline) return true;
    QX_LOG("TcpConnection::ProcessWrite", qxlog::kFailure)
        << "" << d.pendingBytes << " queued bytes to " << d.ip << " were not taken within "
        << std::chrono::milliseconds(kDrainAfterPeerClose).count()
        << " ms of the peer's close; connection lost";
    return false;
}

void TcpConnection::SendSharedData(std::shared_ptr<DataBuffer> buffer) {
    if (!buffer || buffer->Empty()) return;
    Impl& d = *impl_;
    QX::MutexLock lock(d.sendMutex);
    const int sock = d.fd.load();
    if (sock < 0 || d.lost.load()) {
        if (!d.dropLogged) {
            QX_LOG("TcpConnection::SendSharedData", qxlog::kFailure)
                << "connection to " << d.ip
                << " is closed or lost; its output is dropped from now on";
            d.dropLogged = true;
        }
        return;
    }
    const std::size_t size = buffer->Size();
    std::size_t offset = 0;
    // Only with nothing queued may bytes go straight out; otherwise they would overtake.
    if (d.queue.empty()) {
        const ssize_t n = SendSome(sock, buffer->Data(), size);
        if (n < 0) {
            QX_LOG("TcpConnection::SendSharedData", qxlog::kFailure)
                << "sending to " << d.ip << " failed: " << ErrorText(errno) << "; connection lost";
            d.MarkLostLocked();
            return;
        }
        offset = static_cast<std::size_t>(n);
        if (offset == size) return;
    }
    const std::size_t rest = size - offset;
    if (rest > d.maxPending - d.pendingBytes) {
        QX_LOG("TcpConnection::SendSharedData", qxlog::kAnomaly)
            << "output to " << d.ip << " would queue " << d.pendingBytes + rest
            << " bytes, over the limit of " << d.maxPending
            << "; the peer is not reading, connection lost";
        d.MarkLostLocked();
        return;
    }
    if (d.pendingBytes + rest > kFairShare && !platform::MemoryFits(rest)) {
        QX_LOG("TcpConnection::SendSharedData", qxlog::kAnomaly)
            << "output to " << d.ip << " would queue " << d.pendingBytes + rest
            << " bytes while the process's connections hold " << platform::MemoryInUse()
            << " bytes of queued output and input, at the process-wide limit of "
            << platform::MemoryBudget() << "; the peer is not reading, connection lost";
        d.MarkLostLocked();
        return;
    }
    const bool wasEmpty = d.queue.empty();
    d.queue.push_back(Impl::Pending{std::move(buffer), offset});
    d.AddPendingLocked(rest);
    // With output already queued, the servicing thread polls for POLLOUT anyway.
    if (wasEmpty) d.WakeLocked();
}

bool TcpConnection::ProcessWrite() {
    Impl& d = *impl_;
    QX::MutexLock lock(d.sendMutex);
    if (d.lost.load()) return false;
    return d.FlushLocked();
}

bool TcpConnection::ProcessRead() {
    Impl& d = *impl_;
    const int sock = d.fd.load();
    if (sock < 0) return false;
    std::size_t budget = kReadBudgetPerPass;
    while (budget > 0) {
        const std::size_t chunk = std::min(budget, kReadChunk);
        DataBuffer& in = *d.input;
        std::uint8_t* room = in.Reserve(chunk);
        ssize_t n;
        do {
            n = recv(sock, room, chunk, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            in.Commit(0);
            {
                QX::MutexLock lock(d.sendMutex);
                if (!d.queue.empty() && !d.lost.load()) {
                    // A half-close: the peer still reads the replies to what it sent.
                    d.peerClosed = true;
                    d.drainDeadline = std::chrono::steady_clock::now() + kDrainAfterPeerClose;
                    QX_LOG("TcpConnection::ProcessRead", qxlog::kProgress)
                        << "" << d.ip << " closed its side; writing the " << d.pendingBytes
                        << " queued bytes before the connection closes";
                    return true;
                }
            }
            QX_LOG("TcpConnection::ProcessRead", qxlog::kProgress)
                << "connection closed by " << d.ip;
            return false;
        }
        if (n < 0) {
            const int error = errno;
            in.Commit(0);
            if (error == EAGAIN || error == EWOULDBLOCK) return true;
            QX_LOG("TcpConnection::ProcessRead", qxlog::kFailure)
                << "receiving from " << d.ip << " failed: " << ErrorText(error)
                << "; connection lost";
            return false;
        }
        const auto received = static_cast<std::size_t>(n);
        in.Commit(received);
        d.receivedLastPass = true;
        budget -= received;
        const auto now = Ticks(Clock::now());
        d.lastReceived.store(now);

        const std::size_t held = d.input->Size();
        TryParse(d.input);
        if (d.input->Broken()) {
            QX_LOG("TcpConnection::ProcessRead", qxlog::kAnomaly)
                << "the stream from " << d.ip << " cannot be delimited; connection lost";
            return false;
        }
        // What is left is the start of a frame: one begun in this read if the codec took
        // anything (or nothing was held), else the one held before.
        if (d.input->Empty())
            d.partialSince.store(kNever);
        else if (d.input->Size() < held || d.partialSince.load() == kNever)
            d.partialSince.store(now);
        // The undecoded tail moves to the front and waits for the rest of its frame.
        d.input->Compact();
        if (d.input->Size() > kMaxUnreadBytes) {
            QX_LOG("TcpConnection::ProcessRead", qxlog::kAnomaly)
                << "" << d.input->Size() << " received bytes from " << d.ip
                << " are left undecoded, over the " << kMaxUnreadBytes
                << "-byte limit; connection lost";
            return false;
        }
        if (!d.ChargeInput()) {
            QX_LOG("TcpConnection::ProcessRead", qxlog::kAnomaly)
                << "the input buffer of " << d.ip << " would hold " << d.input->Capacity()
                << " bytes while the process's connections hold " << platform::MemoryInUse()
                << " bytes of queued output and input, over the process-wide limit of "
                << platform::MemoryBudget() << "; connection lost";
            return false;
        }
        // TryParse may have closed the socket; its number may already name something else.
        if (d.fd.load() != sock) return false;
        if (received < chunk) return true;  // drained for now
    }
    return true;
}

void TcpConnection::WakeServicingThread() {
    Impl& d = *impl_;
    // Under sendMutex: Close may not close the descriptor between the load and the write.
    QX::MutexLock lock(d.sendMutex);
    d.WakeLocked();
}

unsigned long TcpConnection::WaitLimitMilliSeconds() const {
    const Impl& d = *impl_;
    if (!d.peerClosed) return FdSet::kNoTimeout;
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(d.drainDeadline - steady_clock::now()).count();
    // One past the deadline, so that DrainGoesOn finds it passed.
    const unsigned long untilDeadline = left < 0 ? 0 : static_cast<unsigned long>(left) + 1;
    return d.hungUp ? std::min(untilDeadline, kDrainRetryMs) : untilDeadline;
}

void TcpConnection::CloseSocket() {
    impl_->Close();
}

bool TcpConnection::PeerHasClosed() const {
    Impl& d = *impl_;
    if (d.lost.load()) return true;
    // Under sendMutex: the servicing thread cannot close the descriptor meanwhile.
    QX::MutexLock lock(d.sendMutex);
    const int sock = d.fd.load();
    if (sock < 0) return true;
#ifdef POLLRDHUP
    pollfd p{sock, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
    return false;  // Winsock reports no half-close to poll; the thread's own report follows
#endif
}

std::chrono::steady_clock::time_point TcpConnection::LastReceived() const {
    return FromTicks(impl_->lastReceived.load());
}

std::chrono::steady_clock::time_point TcpConnection::OutputStalledSince() const {
    return FromTicks(impl_->stalledSince.load());
}

std::chrono::steady_clock::time_point TcpConnection::PartialFrameSince() const {
    return FromTicks(impl_->partialSince.load());
}

bool TcpConnection::HasWakeEvent() const {
    return impl_->wakeFd.load() >= 0;
}

void TcpConnection::TryParse(std::shared_ptr<DataBuffer> buffer) {
    // A connection without a codec has no use for what it receives.
    buffer->Consume(buffer->Size());
}
