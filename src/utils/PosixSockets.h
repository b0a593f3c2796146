// The POSIX socket calls that the utility library is written with. On Linux the system's own
// headers. On Windows the same calls over Winsock 2, for sockets only: send/recv/read/write
// take a socket, errno is set from WSAGetLastError after a failed call, fcntl knows only
// O_NONBLOCK (F_GETFL gives 0: Winsock cannot be asked), MSG_DONTWAIT does nothing (a socket
// is non-blocking only once fcntl made it so; on a blocking socket send and recv block), poll
// is WSAPoll (which reports the peer's FIN as POLLHUP, on every call, where Linux reports
// POLLIN), and eventfd (the connection's wake signal) is a loopback UDP socket connected to
// itself (a write queues a datagram, a read drains them all), so it can sit in the same poll
// set as the connection's socket. bind, listen, getsockname and shutdown (SHUT_RD, SHUT_WR,
// SHUT_RDWR) take the int descriptor as on Linux, getsockopt's SO_ERROR is an errno value,
// and accept4 gives a blocking socket unless SOCK_NONBLOCK is asked for (Winsock's accept
// hands on the listener's mode).
// Both systems: OpenSocket is socket() with the descriptor as an int (-1 on failure; the
// socket is kept from child processes), CloseSocket closes either kind, SocketErrorText is
// strerror with the Linux texts for the socket errors this header sets (the Windows C
// runtime calls them "Unknown error"). Winsock is started in every module that includes this
// header.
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

#include <cstring>

inline int CloseSocket(int fd) {
    return ::close(fd);
}

inline int OpenSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

inline const char* SocketErrorText(int error) {
    return std::strerror(error);
}

#else  // _WIN32

// winsock2.h (through Win32.h) must come before any other system header.
// clang-format off
#include "platform/Win32.h"  // winsock2.h before windows.h

#include <io.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <type_traits>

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
#ifndef SOCK_NONBLOCK
#define SOCK_NONBLOCK 0x800  // accept4 and OpenSocket only
#endif
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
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
        case WSAECONNREFUSED:
            return ECONNREFUSED;
        case WSAETIMEDOUT:
            return ETIMEDOUT;
        case WSAEADDRINUSE:
            return EADDRINUSE;
        case WSAEADDRNOTAVAIL:
            return EADDRNOTAVAIL;
        case WSAEAFNOSUPPORT:
            return EAFNOSUPPORT;
        case WSAEINVAL:
        case WSAEFAULT:
            return EINVAL;
        case WSAEMFILE:
            return EMFILE;
        case WSAENETUNREACH:
            return ENETUNREACH;
        case WSAEHOSTUNREACH:
            return EHOSTUNREACH;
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
    void Add(int fd) QX_EXCLUDES(mutex_) {
        QX::MutexLock lock(mutex_);
        fds_.insert(fd);
    }
    void Remove(int fd) QX_EXCLUDES(mutex_) {
        QX::MutexLock lock(mutex_);
        fds_.erase(fd);
    }
    bool Contains(int fd) QX_EXCLUDES(mutex_) {
        QX::MutexLock lock(mutex_);
        return fds_.count(fd) != 0;
    }

private:
    QX::Mutex mutex_;
    std::set<int> fds_ QX_GUARDED_BY(mutex_);
};
inline WakeSockets& Wakes() {
    static WakeSockets* wakes = new WakeSockets;  // used until exit
    return *wakes;
}
inline bool IsWake(int fd) {
    return Wakes().Contains(fd);
}
inline bool SetNonBlocking(int fd, bool on) {
    u_long value = on ? 1 : 0;
    if (::ioctlsocket(S(fd), FIONBIO, &value) == 0) return true;
    Failed();
    return false;
}

}  // namespace qxsock

// Templates, so that a call with an int descriptor is an exact match whatever pointer and
// length type it passes (Winsock's own send and recv take a SOCKET, const char* and int).
template <class Data, class Size>
ssize_t send(int fd, const Data* data, Size size, int flags) {
    static_assert(std::is_integral<Size>::value, "send: the size is an integer");
    const int n = ::send(qxsock::S(fd), static_cast<const char*>(static_cast<const void*>(data)),
                         static_cast<int>(size), flags);
    return n == SOCKET_ERROR ? qxsock::Failed() : n;
}

template <class Data, class Size>
ssize_t recv(int fd, Data* data, Size size, int flags) {
    static_assert(std::is_integral<Size>::value, "recv: the size is an integer");
    const int n = ::recv(qxsock::S(fd), static_cast<char*>(static_cast<void*>(data)),
                         static_cast<int>(size), flags);
    return n == SOCKET_ERROR ? qxsock::Failed() : n;
}

// SO_ERROR reads as an errno value, as on Linux (Winsock gives its own WSAE* code).
inline int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
    if (::getsockopt(qxsock::S(fd), level, name, static_cast<char*>(value), length) != 0)
        return qxsock::Failed();
    if (level == SOL_SOCKET && name == SO_ERROR && *length == sizeof(int)) {
        int* error = static_cast<int*>(value);
        if (*error != 0) *error = qxsock::ErrnoFor(*error);
    }
    return 0;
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
    return qxsock::SetNonBlocking(fd, (flags & O_NONBLOCK) != 0) ? 0 : -1;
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

// accept4 as Linux has it: the socket is kept from child processes, and is non-blocking
// only with SOCK_NONBLOCK (Winsock's accept would hand on the listener's mode).
inline int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    SOCKET s = ::accept(qxsock::S(fd), address, length);
    if (s == INVALID_SOCKET) return qxsock::Failed();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    const int accepted = static_cast<int>(s);
    if (!qxsock::SetNonBlocking(accepted, (flags & SOCK_NONBLOCK) != 0)) {
        const int error = errno;
        ::closesocket(s);
        errno = error;
        return -1;
    }
    return accepted;
}

// socket() as an int descriptor; SOCK_NONBLOCK in `type` as on Linux.
inline int OpenSocket(int family, int type, int protocol) {
    SOCKET s = ::socket(family, type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC), protocol);
    if (s == INVALID_SOCKET) return qxsock::Failed();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    const int fd = static_cast<int>(s);
    if ((type & SOCK_NONBLOCK) && !qxsock::SetNonBlocking(fd, true)) {
        const int error = errno;
        ::closesocket(s);
        errno = error;
        return -1;
    }
    return fd;
}

inline int bind(int fd, const sockaddr* address, socklen_t length) {
    return ::bind(qxsock::S(fd), address, length) == 0 ? 0 : qxsock::Failed();
}
inline int listen(int fd, int backlog) {
    return ::listen(qxsock::S(fd), backlog) == 0 ? 0 : qxsock::Failed();
}
inline int getsockname(int fd, sockaddr* address, socklen_t* length) {
    return ::getsockname(qxsock::S(fd), address, length) == 0 ? 0 : qxsock::Failed();
}
inline int shutdown(int fd, int how) {
    return ::shutdown(qxsock::S(fd), how) == 0 ? 0 : qxsock::Failed();
}

// strerror, with the texts Linux gives for the socket errors set above: the C runtime knows
// only the classic C errors and calls the others "Unknown error".
inline const char* SocketErrorText(int error) {
    switch (error) {
        case EWOULDBLOCK:
            return "Resource temporarily unavailable";
        case EINPROGRESS:
            return "Operation now in progress";
        case ECONNRESET:
            return "Connection reset by peer";
        case ECONNABORTED:
            return "Software caused connection abort";
        case ENOTCONN:
            return "Transport endpoint is not connected";
        case EMSGSIZE:
            return "Message too long";
        case ENOBUFS:
            return "No buffer space available";
        case ECONNREFUSED:
            return "Connection refused";
        case ETIMEDOUT:
            return "Connection timed out";
        case EADDRINUSE:
            return "Address already in use";
        case EADDRNOTAVAIL:
            return "Cannot assign requested address";
        case EAFNOSUPPORT:
            return "Address family not supported by protocol";
        case ENETUNREACH:
            return "Network is unreachable";
        case EHOSTUNREACH:
            return "No route to host";
        default:
            return std::strerror(error);
    }
}

#endif  // _WIN32
