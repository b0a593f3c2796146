// The POSIX socket calls that the utility library is written with. On Linux the system's own
// headers. On Windows the same calls over Winsock 2, for sockets only: send/recv/read/write
// take a socket, errno is set from WSAGetLastError after a failed call, fcntl knows only
// O_NONBLOCK, poll is WSAPoll, and eventfd (the connection's wake signal) is a loopback UDP
// socket connected to itself (a write queues a datagram, a read drains them all), so it can
// sit in the same poll set as the connection's socket. CloseSocket closes either kind on
// both systems. Winsock is started in every module that includes this header.
#pragma once

#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

inline int CloseSocket(int fd) {
    return ::close(fd);
}

#else  // _WIN32

// winsock2.h (through Win32.h) must come before any other system header.
// clang-format off
#include "platform/Win32.h"  // winsock2.h before windows.h

#include <io.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>

#include <sys/types.h>

#include "platform/Mutex.h"
// clang-format on

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Winsock raises no signal
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0  // the sockets are made non-blocking with fcntl instead
#endif
#ifndef F_GETFL
#define F_GETFL 3
#define F_SETFL 4
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x4000
#endif
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0  // Windows sockets are made non-inheritable below
#endif
#ifndef EFD_NONBLOCK
#define EFD_NONBLOCK 0x800
#define EFD_CLOEXEC 0x80000
#endif

namespace qxsock {

// errno for the Winsock error of the last call, so callers test EAGAIN and EINTR as usual.
inline int ErrnoFor(int wsaError) {
    switch (wsaError) {
        case WSAEWOULDBLOCK:
            return EWOULDBLOCK;
        case WSAEINTR:
            return EINTR;
        case WSAECONNRESET:
            return ECONNRESET;
        case WSAECONNABORTED:
            return ECONNABORTED;
        case WSAENOTCONN:
            return ENOTCONN;
        case WSAENOTSOCK:
            return EBADF;
        case WSAEMSGSIZE:
            return EMSGSIZE;
        case WSAENOBUFS:
            return ENOBUFS;
        case WSAESHUTDOWN:
            return EPIPE;
        default:
            return EIO;
    }
}
inline int Failed() {
    errno = ErrnoFor(::WSAGetLastError());
    return -1;
}
inline SOCKET S(int fd) {
    return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

// Winsock started for as long as the module lives: every program and DLL that includes this
// header gets one (WSAStartup counts them), so none depends on another having called it.
struct WinsockLife {
    WinsockLife() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockLife() { ::WSACleanup(); }
};
inline const WinsockLife gWinsockLife;

// The wake signals eventfd made: read and write go to them as sockets, to everything else
// (files, the standard streams) as the C runtime's descriptors. Any thread may create, use
// or close one; the lock is held for the set's own work only, never across a socket call.
class WakeSockets {
public:
    void Add(int fd) EXCLUDES(mutex_) {
        QX::MutexLock lock(mutex_);
        fds_.insert(fd);
    }
    void Remove(int fd) EXCLUDES(mutex_) {
        QX::MutexLock lock(mutex_);
        fds_.erase(fd);
    }
    bool Contains(int fd) EXCLUDES(mutex_) {
        QX::MutexLock lock(mutex_);
        return fds_.count(fd) != 0;
    }

private:
    QX::Mutex mutex_;
    std::set<int> fds_ GUARDED_BY(mutex_);
};
inline WakeSockets& Wakes() {
    static WakeSockets* wakes = new WakeSockets;  // used until exit
    return *wakes;
}
inline bool IsWake(int fd) {
    return Wakes().Contains(fd);
}

}  // namespace qxsock

inline ssize_t send(int fd, const void* data, std::size_t size, int flags) {
    const int n =
        ::send(qxsock::S(fd), static_cast<const char*>(data), static_cast<int>(size), flags);
    return n == SOCKET_ERROR ? qxsock::Failed() : n;
}

inline ssize_t recv(int fd, void* data, std::size_t size, int flags) {
    const int n = ::recv(qxsock::S(fd), static_cast<char*>(data), static_cast<int>(size), flags);
    return n == SOCKET_ERROR ? qxsock::Failed() : n;
}

inline int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
    return ::getsockopt(qxsock::S(fd), level, name, static_cast<char*>(value), length) == 0
               ? 0
               : qxsock::Failed();
}

inline int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(qxsock::S(fd), level, name, static_cast<const char*>(value), length) == 0
               ? 0
               : qxsock::Failed();
}

inline int fcntl(int fd, int command, int flags = 0) {
    if (command == F_GETFL) return 0;
    if (command != F_SETFL) {
        errno = EINVAL;
        return -1;
    }
    u_long nonBlocking = (flags & O_NONBLOCK) ? 1 : 0;
    return ::ioctlsocket(qxsock::S(fd), FIONBIO, &nonBlocking) == 0 ? 0 : qxsock::Failed();
}

inline int poll(pollfd* fds, std::size_t count, int timeout) {
    if (count == 0) {  // WSAPoll refuses an empty set; poll() just waits
        ::Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
        return 0;
    }
    const int n = ::WSAPoll(fds, static_cast<ULONG>(count), timeout);
    return n == SOCKET_ERROR ? qxsock::Failed() : n;
}

// The wake signal: a non-blocking UDP socket on 127.0.0.1 connected to itself.
inline int eventfd(unsigned int, int) {
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return qxsock::Failed();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(s);
        errno = qxsock::ErrnoFor(error);
        return -1;
    }
    qxsock::Wakes().Add(static_cast<int>(s));
    return static_cast<int>(s);
}

// read/write: a wake signal's as a socket, any other descriptor the C runtime's.
inline ssize_t write(int fd, const void* data, std::size_t size) {
    if (!qxsock::IsWake(fd)) return ::_write(fd, data, static_cast<unsigned int>(size));
    return send(fd, data, size, 0);
}
inline ssize_t read(int fd, void* data, std::size_t size) {
    if (!qxsock::IsWake(fd)) return ::_read(fd, data, static_cast<unsigned int>(size));
    ssize_t first = recv(fd, data, size, 0);
    if (first < 0) return first;
    char drain[64];
    while (::recv(qxsock::S(fd), drain, static_cast<int>(sizeof drain), 0) > 0) {
    }
    return first;
}

inline int CloseSocket(int fd) {
    qxsock::Wakes().Remove(fd);
    return ::closesocket(qxsock::S(fd)) == 0 ? 0 : qxsock::Failed();
}

// A non-blocking connect in progress is EINPROGRESS, as on Linux (Winsock: WSAEWOULDBLOCK).
inline int connect(int fd, const sockaddr* address, std::size_t length) {
    if (::connect(qxsock::S(fd), address, static_cast<int>(length)) == 0) return 0;
    const int error = ::WSAGetLastError();
    errno = error == WSAEWOULDBLOCK ? EINPROGRESS : qxsock::ErrnoFor(error);
    return -1;
}

// accept4 as Linux has it; SOCK_CLOEXEC keeps the socket from child processes.
inline int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    SOCKET s = ::accept(qxsock::S(fd), address, length);
    if (s == INVALID_SOCKET) return qxsock::Failed();
    (void)flags;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(s);
}

#endif  // _WIN32
