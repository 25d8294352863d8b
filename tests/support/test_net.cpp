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

#ifdef _WIN32
using Native = SOCKET;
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
bool Interrupted() { return false; }
#else
using Native = int;
// A peer that has gone away must show up as a failed send, not a signal.
constexpr int kSendFlags = MSG_NOSIGNAL;

bool Ready() { return true; }
Native ToNative(Socket s) { return static_cast<Native>(s); }
Socket FromNative(Native s) { return s < 0 ? kNoSocket : static_cast<Socket>(s); }
bool Interrupted() { return errno == EINTR; }
#endif

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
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

int WaitAcceptable(Socket listener, int timeoutMs) {
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ToNative(listener), &readable);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int n = select(0, &readable, nullptr, nullptr, &timeout);
    return n > 0 ? 1 : (n == 0 ? 0 : -1);
#else
    pollfd entry{ToNative(listener), POLLIN, 0};
    int n = poll(&entry, 1, timeoutMs);
    if (n < 0) return Interrupted() ? 0 : -1;
    return n > 0 ? 1 : 0;
#endif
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

void SetNoDelay(Socket s) {
    int on = 1;
    setsockopt(ToNative(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

bool SendAll(Socket s, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        int chunk = static_cast<int>(std::min(n, kMaxChunk));
        auto sent = send(ToNative(s), p, chunk, kSendFlags);
        if (sent <= 0) {
            if (sent < 0 && Interrupted()) continue;
            return false;
        }
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

long long RecvSome(Socket s, void* data, std::size_t n) {
    int chunk = static_cast<int>(std::min(n, kMaxChunk));
    for (;;) {
        auto got = recv(ToNative(s), static_cast<char*>(data), chunk, 0);
        if (got >= 0) return static_cast<long long>(got);
        if (!Interrupted()) return -1;
    }
}

bool RecvAll(Socket s, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        long long got = RecvSome(s, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void ShutdownBoth(Socket s) {
#ifdef _WIN32
    shutdown(ToNative(s), SD_BOTH);
#else
    shutdown(ToNative(s), SHUT_RDWR);
#endif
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
