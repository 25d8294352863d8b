/*
 * Carries TCP over the loopback address on both Winsock and POSIX, so that callers deal with one
 * integer handle type. The platform differences sit mostly in small helpers near the top, and the
 * transfer loops are written once on top of them. Sending and receiving try the system call first;
 * only when it would block do they reach WaitReady, which also watches the optional wake socket so
 * that another thread can end the wait. The functions that create sockets call Start first and
 * close the socket again when a later step fails.
 */
#include "test_net.h"

#include <algorithm>
#include <vector>

#ifdef _WIN32
// WaitReadable uses WSAPoll, which is declared from Windows 6.0 (0x0600) on.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
// Has to be set before the Windows headers are included, because they read the macro while being
// parsed.
#define _WIN32_WINNT 0x0600
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace zrtest::net {
namespace {

// Upper bound for a single send or receive call; Winsock takes an int length.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// Chooses the set (Winsock) or the poll event (POSIX) under which WaitReady watches the socket.
enum class Direction { kRead, kWrite };

#ifdef _WIN32
using Native = SOCKET;
using Length = int;  // the type Winsock takes for buffer sizes
constexpr int kSendFlags = 0;

Native ToNative(Socket s) { return static_cast<Native>(s); }
// Maps the platform's failure value to kNoSocket, so the code below needs one comparison on either
// system.
Socket FromNative(Native s) {
    return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}
// Reads the calling thread's last error, so it must be asked straight after the failed call,
// before another system call can replace the value. The same goes for WouldBlock.
bool Interrupted() { return WSAGetLastError() == WSAEINTR; }
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
// A receive time-out shows as WSAETIMEDOUT, never as would-block.
bool BlocksUntilTimeout(Socket) { return false; }
#else
using Native = int;
using Length = std::size_t;
// A peer that has gone away must show up as a failed send, not a signal.
constexpr int kSendFlags = MSG_NOSIGNAL;

Native ToNative(Socket s) { return static_cast<Native>(s); }
Socket FromNative(Native s) { return s < 0 ? kNoSocket : static_cast<Socket>(s); }
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
// A blocking socket reports would-block only once its time-out has run out.
bool BlocksUntilTimeout(Socket s) {
    int flags = fcntl(ToNative(s), F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}
#endif

// Port and address are stored in network byte order. Port 0 makes bind pick a free port, which
// ListenLoopback relies on.
sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits until `s` is ready in `direction` (true), or until `wake` becomes
// readable or waiting fails (false). A socket in error counts as ready so
// that the next call reports the error.
bool WaitReady(Socket s, Direction direction, Socket wake) {
#ifdef _WIN32
    // select overwrites the sets with its result, so they are filled afresh on each pass.
    for (;;) {
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(ToNative(s), direction == Direction::kRead ? &readable : &writable);
        FD_SET(ToNative(s), &failed);
        if (wake != kNoSocket) FD_SET(ToNative(wake), &readable);
        int n = select(0, &readable, &writable, &failed, nullptr);
        if (n < 0) return false;
        // The wake socket is looked at first, so a request to give up wins even when `s` is ready
        // at the same moment.
        if (wake != kNoSocket && FD_ISSET(ToNative(wake), &readable)) return false;
        if (n > 0) return true;
    }
#else
    // poll skips an entry whose descriptor is negative and sets its revents to 0, so without a
    // wake socket the second entry never ends the wait.
    pollfd entries[2] = {
        {ToNative(s), static_cast<short>(direction == Direction::kRead ? POLLIN : POLLOUT), 0},
        {wake == kNoSocket ? -1 : ToNative(wake), POLLIN, 0},
    };
    for (;;) {
        int n = poll(entries, 2, -1);
        if (n < 0) {
            if (Interrupted()) continue;
            return false;
        }
        if (entries[1].revents != 0) return false;
        // Compared with 0 rather than with the requested event, because poll also reports POLLERR
        // and POLLHUP unasked.
        if (entries[0].revents != 0) return true;
    }
#endif
}

// After a call on `s` would have blocked: a non-blocking socket waits as
// WaitReady does; on a blocking one a time-out has run out, which is a failure.
bool WaitAfterWouldBlock(Socket s, Direction direction, Socket wake) {
    return !BlocksUntilTimeout(s) && WaitReady(s, direction, wake);
}

// Measures on a socket that is never connected and is closed again at once, so the value is the
// system's starting size for `option`.
int FreshBufferSize(int option) {
    if (!Start()) return 0;
    Socket s = FromNative(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s == kNoSocket) return 0;
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(ToNative(s), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &size) != 0) {
        value = 0;
    }
    Close(s);
    return value;
}

}  // namespace

bool Start() {
#ifdef _WIN32
    // A local static is initialised once even when several threads arrive together; later calls
    // return the remembered result, including a failure.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

// `port` is written only on success; on failure it keeps the caller's value.
Socket ListenLoopback(std::uint16_t& port) {
    if (!Start()) return kNoSocket;
    Socket s = FromNative(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = LoopbackAddress(0);
    socklen_t size = sizeof address;
    // The order matters: bind to port 0 assigns the port, and getsockname then replaces the 0 in
    // `address` with it. The first step that fails skips the rest.
    if (bind(ToNative(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(ToNative(s), SOMAXCONN) != 0 ||
        getsockname(ToNative(s), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        Close(s);
        return kNoSocket;
    }
    port = ntohs(address.sin_port);
    return s;
}

Socket Accept(Socket listener) {
    for (;;) {
        Socket s = FromNative(accept(ToNative(listener), nullptr, nullptr));
        if (s != kNoSocket || !Interrupted()) return s;
    }
}

Socket ConnectLoopback(std::uint16_t port) {
    if (!Start()) return kNoSocket;
    Socket s = FromNative(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = LoopbackAddress(port);
    if (connect(ToNative(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close(s);
        return kNoSocket;
    }
    return s;
}

// One thread can do both ends, because the system completes the connection into the listener's
// backlog before Accept is called. If the listener cannot be opened, `a` and `b` stay untouched;
// on a later failure both are kNoSocket.
bool SocketPair(Socket& a, Socket& b) {
    std::uint16_t port = 0;
    Socket listener = ListenLoopback(port);
    if (listener == kNoSocket) return false;
    a = ConnectLoopback(port);
    b = a == kNoSocket ? kNoSocket : Accept(listener);
    Close(listener);
    if (b == kNoSocket) {
        Close(a);
        a = kNoSocket;
        return false;
    }
    return true;
}

void SetNonBlocking(Socket s) {
#ifdef _WIN32
    u_long on = 1;
    ioctlsocket(ToNative(s), static_cast<long>(FIONBIO), &on);
#else
    // The existing flags are read and kept; writing O_NONBLOCK alone would clear the others.
    int flags = fcntl(ToNative(s), F_GETFL, 0);
    if (flags >= 0) fcntl(ToNative(s), F_SETFL, flags | O_NONBLOCK);
#endif
}

void SetNoDelay(Socket s) {
    int on = 1;
    setsockopt(ToNative(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

void SetReceiveTimeout(Socket s, int milliseconds) {
#ifdef _WIN32
    DWORD value = static_cast<DWORD>(milliseconds);
#else
    timeval value{};
    // Splits the time into seconds and microseconds: 1500 ms becomes tv_sec 1 and tv_usec 500000.
    // A value of 0 means no time-out at all.
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
#endif
    setsockopt(ToNative(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
               sizeof value);
}

int FreshSendBufferSize() { return FreshBufferSize(SO_SNDBUF); }
int FreshReceiveBufferSize() { return FreshBufferSize(SO_RCVBUF); }

bool WaitAcceptable(Socket listener, Socket wake) {
    return WaitReady(listener, Direction::kRead, wake);
}

bool SendAll(Socket s, const void* data, std::size_t n, Socket wake) {
    return SendInPieces(s, data, n, kMaxChunk, wake);
}

bool SendInPieces(Socket s, const void* data, std::size_t n, std::size_t piece, Socket wake) {
    const char* p = static_cast<const char*>(data);
    // Raises a `piece` of 0 to 1; otherwise a chunk of 0 bytes would be sent and its result of 0
    // taken for a failure. With n = 10 and piece = 4 the loop asks for 4, 4 and 2 bytes.
    piece = std::min(std::max<std::size_t>(piece, 1), kMaxChunk);
    while (n > 0) {
        Length chunk = static_cast<Length>(std::min(n, piece));
        auto sent = send(ToNative(s), p, chunk, kSendFlags);
        if (sent > 0) {
            p += sent;
            n -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && WouldBlock()) {
            // `wake` is consulted only here, so a transfer that never has to wait does not notice
            // it.
            if (!WaitAfterWouldBlock(s, Direction::kWrite, wake)) return false;
        } else if (sent == 0 || !Interrupted()) {
            // An interrupted call is the one error that passes this test, and the loop then
            // repeats it with `p` and `n` unchanged.
            return false;
        }
    }
    return true;
}

// Bytes that arrived before a failure are already in `data`, but their number is not reported, so
// a caller must treat the buffer as incomplete after false.
bool RecvAll(Socket s, void* data, std::size_t n, Socket wake) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        Length chunk = static_cast<Length>(std::min(n, kMaxChunk));
        auto got = recv(ToNative(s), p, chunk, 0);
        if (got > 0) {
            p += got;
            n -= static_cast<std::size_t>(got);
        } else if (got < 0 && WouldBlock()) {
            if (!WaitAfterWouldBlock(s, Direction::kRead, wake)) return false;
        } else if (got == 0 || !Interrupted()) {
            return false;
        }
    }
    return true;
}

// Unlike RecvAll it does not wait after a would-block: a time-out that has run out, or a
// non-blocking socket without data, gives -1.
long long RecvSome(Socket s, void* data, std::size_t n) {
    Length chunk = static_cast<Length>(std::min(n, kMaxChunk));
    for (;;) {
        auto got = recv(ToNative(s), static_cast<char*>(data), chunk, 0);
        if (got >= 0) return static_cast<long long>(got);
        if (!Interrupted()) return -1;
    }
}

int WaitReadable(const Socket* sockets, int count, int milliseconds) {
    if (count <= 0) return -1;
#ifdef _WIN32
    std::vector<WSAPOLLFD> entries(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) entries[i] = {ToNative(sockets[i]), POLLRDNORM, 0};
    const int ready = WSAPoll(entries.data(), static_cast<ULONG>(count), milliseconds);
#else
    std::vector<pollfd> entries(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) entries[i] = {ToNative(sockets[i]), POLLIN, 0};
    int ready;
    do {
        ready = poll(entries.data(), static_cast<nfds_t>(count), milliseconds);
    } while (ready < 0 && Interrupted());
#endif
    if (ready <= 0) return -1;
    for (int i = 0; i < count; ++i) {
        // Any event counts, including errors and hang-ups, and the lowest index wins when several
        // sockets are ready.
        if (entries[i].revents != 0) return i;
    }
    return -1;
}

void Shutdown(Socket s) {
#ifdef _WIN32
    shutdown(ToNative(s), SD_BOTH);
#else
    shutdown(ToNative(s), SHUT_RDWR);
#endif
}

void Close(Socket s) {
    // Lets error paths such as the one in SocketPair close a handle without checking whether it
    // was ever opened.
    if (s == kNoSocket) return;
#ifdef _WIN32
    closesocket(ToNative(s));
#else
    close(ToNative(s));
#endif
}

std::uint32_t ProcessId() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
    return static_cast<std::uint32_t>(getpid());
#endif
}

}  // namespace zrtest::net
