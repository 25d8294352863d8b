#include "test_net.h"

#include <algorithm>

#ifdef _WIN32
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
#include <unistd.h>
#endif

namespace zrtest::net {
namespace {

// Upper bound for a single send or receive call; Winsock takes an int length.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

enum class Direction { kRead, kWrite };

#ifdef _WIN32
using Native = SOCKET;
using Length = int;  // the type Winsock takes for buffer sizes
constexpr int kSendFlags = 0;

bool Ready() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

Native ToNative(Socket s) { return static_cast<Native>(s); }
Socket FromNative(Native s) {
    return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}
bool Interrupted() { return WSAGetLastError() == WSAEINTR; }
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using Native = int;
using Length = std::size_t;
// A peer that has gone away must show up as a failed send, not a signal.
constexpr int kSendFlags = MSG_NOSIGNAL;

bool Ready() { return true; }
Native ToNative(Socket s) { return static_cast<Native>(s); }
Socket FromNative(Native s) { return s < 0 ? kNoSocket : static_cast<Socket>(s); }
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif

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
        if (wake != kNoSocket && FD_ISSET(ToNative(wake), &readable)) return false;
        if (n > 0) return true;
    }
#else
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
        if (entries[0].revents != 0) return true;
    }
#endif
}

}  // namespace

Socket ListenLoopback(std::uint16_t& port) {
    if (!Ready()) return kNoSocket;
    Socket s = FromNative(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = LoopbackAddress(0);
    socklen_t size = sizeof address;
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
    if (!Ready()) return kNoSocket;
    Socket s = FromNative(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = LoopbackAddress(port);
    if (connect(ToNative(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close(s);
        return kNoSocket;
    }
    return s;
}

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
    int flags = fcntl(ToNative(s), F_GETFL, 0);
    if (flags >= 0) fcntl(ToNative(s), F_SETFL, flags | O_NONBLOCK);
#endif
}

void SetNoDelay(Socket s) {
    int on = 1;
    setsockopt(ToNative(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

bool WaitAcceptable(Socket listener, Socket wake) {
    return WaitReady(listener, Direction::kRead, wake);
}

bool SendAll(Socket s, const void* data, std::size_t n, Socket wake) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        Length chunk = static_cast<Length>(std::min(n, kMaxChunk));
        auto sent = send(ToNative(s), p, chunk, kSendFlags);
        if (sent > 0) {
            p += sent;
            n -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && WouldBlock()) {
            if (!WaitReady(s, Direction::kWrite, wake)) return false;
        } else if (sent == 0 || !Interrupted()) {
            return false;
        }
    }
    return true;
}

bool RecvAll(Socket s, void* data, std::size_t n, Socket wake) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        Length chunk = static_cast<Length>(std::min(n, kMaxChunk));
        auto got = recv(ToNative(s), p, chunk, 0);
        if (got > 0) {
            p += got;
            n -= static_cast<std::size_t>(got);
        } else if (got < 0 && WouldBlock()) {
            if (!WaitReady(s, Direction::kRead, wake)) return false;
        } else if (got == 0 || !Interrupted()) {
            return false;
        }
    }
    return true;
}

long long RecvSome(Socket s, void* data, std::size_t n) {
    Length chunk = static_cast<Length>(std::min(n, kMaxChunk));
    for (;;) {
        auto got = recv(ToNative(s), static_cast<char*>(data), chunk, 0);
        if (got >= 0) return static_cast<long long>(got);
        if (!Interrupted()) return -1;
    }
}

void Close(Socket s) {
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
