// A non-blocking TCP connection serviced by one thread (the owner's loop calls BuildFdSet,
// FdSet::SelectMilliSeconds and ProcessFdSet), with sends allowed from any thread.
//
// maxPendingBytes (the constructor's int): the most bytes that may wait in the output queue.
// A send that would exceed it means the peer has stopped reading: the connection counts
// as lost and the next ProcessFdSet returns false.
#pragma once

#include <sys/socket.h>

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

    // The peer's address as dotted text (IPv4) or the IPv6 text.
    std::string GetIP() const;

protected:
    // Sends the buffer's bytes whole and in call order; safe from any thread. Bytes go out
    // at once when the socket can take them, otherwise they are queued and the servicing
    // thread is woken.
    virtual void SendSharedData(std::shared_ptr<DataBuffer> buffer);
    virtual bool ProcessWrite();
    virtual bool ProcessRead();
    // Closes the socket; later calls do nothing.
    virtual void CloseSocket();
    // Receives the connection's input buffer: unread bytes left in it stay for the next
    // call, in front of the newly received ones.
    virtual void TryParse(std::shared_ptr<DataBuffer> buffer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
