// A non-blocking TCP connection serviced by one thread (the owner's loop calls BuildFdSet,
// FdSet::SelectMilliSeconds and ProcessFdSet), with sends allowed from any thread.
//
// socket: an accepted, connected socket descriptor; the connection owns it from now on
// (makes it non-blocking, turns Nagle off, closes it). The caller's variable is left as is.
// addr: the peer's address; for AF_INET6 it must name a whole sockaddr_in6 (as
// accept() fills a sockaddr_storage). IPv4-mapped IPv6 peers read as IPv4 text.
// maxPendingBytes (the constructor's int): the most bytes that may wait in the output queue.
// A send that would exceed it means the peer has stopped reading: the connection counts
// as lost and the next ProcessFdSet returns false. Negative values count as 0, and values
// above 16 MiB as 16 MiB, so no peer can make the queue grow without bound. Besides, every
// connection charges its queued output and its input buffer to the process's memory budget
// (platform/MemoryBudget.h, 64 MiB unless the program sets another): beyond its first 1 MiB
// of output, a connection whose send would take the use over the budget counts as lost, and
// so does one whose input buffer grows beyond 80 KiB (one pass's reading) while the use is
// over it. An input buffer that held a large frame gives its storage back once emptied.
//
// A peer that closes its sending side (FIN) while replies are queued still gets them: the
// connection reads no more, writes the queue out, and ends once it is empty, or 5000 ms
// after the FIN when the peer does not take it.

//
// Threads: BuildFdSet, ProcessFdSet, ProcessRead, ProcessWrite, TryParse and CloseSocket run
// on the servicing thread (CloseSocket and the destructor also once that thread has ended);
// SendSharedData and GetIP on any thread. sendMutex (private) guards the output queue and
// every write to the socket, so bytes of one SendSharedData never interleave with another's.
// Received bytes: at most 64 KiB per ProcessFdSet; the codec may leave at most 16 MiB
// undecoded in the input buffer before the stream counts as broken.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // sockaddr; before any windows.h
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "utils/DataBuffer.h"
#include "utils/FdSet.h"

class TcpConnection {
public:
    TcpConnection(unsigned int& socket, const sockaddr& addr, int maxPendingBytes);
    virtual ~TcpConnection();

    // Puts the socket (and the connection's wake descriptor) into the set. Always true.
    virtual bool BuildFdSet(FdSet& set);
    // Reads what is available (bounded per call) and hands it to TryParse, writes queued
    // output. False once the connection is lost (orderly close, reset, error, output
    // limit, or a stream the codec marked broken).
    virtual bool ProcessFdSet(FdSet& set);

    // The longest the servicing thread may wait before its next ProcessFdSet
    // (FdSet::kNoTimeout: until the set reports something): limited only while output is
    // drained after the peer's close, whose deadline ProcessFdSet has to see, and to 10 ms
    // then if poll reports the socket hung up (Windows does for the peer's FIN: the socket
    // is no longer waited on and the queue is retried). Servicing thread.
    unsigned long WaitLimitMilliSeconds() const;

    // Read before waiting: when the last ProcessFdSet received bytes, more may be there (a
    // peer that sends its next request while the reply is being made), so this marks the
    // socket readable in `set` (just filled by BuildFdSet) and returns true; the caller then
    // skips its wait and ProcessFdSet tries a non-blocking recv, which finds either the next
    // bytes or nothing. A pass that found nothing waits next time, and once a read-first
    // pass has found nothing, only every 16th pass that received reads first until one finds
    // bytes again (a peer that waits for each reply would cost a useless recv per request).
    // Returns false (the caller waits as usual) otherwise. Servicing thread.
    bool ReadBeforeWait(FdSet& set);

    // The peer's address as dotted text (IPv4) or the IPv6 text.
    std::string GetIP() const;

    // Whether the peer has closed its side (or the connection is lost or closed), seen before
    // the servicing thread gets to it; any thread. Always false on Windows unless lost.
    bool PeerHasClosed() const;
    // For the owner's policies (which peer is idle, stalled or holding a partial frame); any
    // thread. When bytes last arrived from the peer (at first: the construction).
    std::chrono::steady_clock::time_point LastReceived() const;
    // Since when output has been queued with no byte taken by the peer; time_point::max()
    // while nothing is queued.
    std::chrono::steady_clock::time_point OutputStalledSince() const;
    // When the first byte of the incomplete frame now held arrived; time_point::max() while
    // the input holds none.
    std::chrono::steady_clock::time_point PartialFrameSince() const;

protected:
    // Sends the buffer's bytes whole and in call order; safe from any thread. Bytes go out
    // at once when the socket can take them, otherwise they are queued and the servicing
    // thread is woken. The buffer is shared, not copied: nobody may change it afterwards
    // (the same buffer may go to several connections). Empty or null buffers send nothing;
    // after the connection is closed or lost, output is dropped (logged once).
    virtual void SendSharedData(std::shared_ptr<DataBuffer> buffer);
    virtual bool ProcessWrite();
    virtual bool ProcessRead();
    // Closes the socket; later calls do nothing.
    virtual void CloseSocket();
    // Makes the servicing thread's current or next wait return at once (the connection's
    // wake descriptor), so an owner whose loop waits without a time limit can have it look
    // at its own state. Safe from any thread; does nothing once the socket is closed.
    void WakeServicingThread();
    // Whether the connection got its wake-up descriptor, through which output queued by
    // other threads reaches the servicing thread at once.
    bool HasWakeEvent() const;
    // Receives the connection's input buffer after each block read, in arrival order:
    // unread bytes left in it stay for the next call, in front of the newly received ones.
    // Marking it broken ends the connection. The default consumes and drops everything.
    virtual void TryParse(std::shared_ptr<DataBuffer> buffer);

private:
    // After the peer's half-close: false once the queue is written out (the connection then
    // ends normally) or its time is up.
    bool DrainGoesOn();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};
