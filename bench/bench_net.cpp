/*
 * Wraps the blocking TCP calls of Winsock and POSIX behind one integer socket type, turning every
 * handle at the edge with ToNative and FromNative. Failure comes back as kNoSocket, false, 0 or
 * -1, so callers see no system error codes. On Windows, Start has to succeed before any other call
 * here. RecvAll loops over RecvSome, which does the single receive and its retries. Nothing is
 * kept between calls: whoever obtains a socket owns it and ends it with Close.
 */
#include "bench_net.h"

#include <algorithm>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace zrbench::net {
namespace {

// Windows Sockets takes int lengths; no single call asks for more than this.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

#ifdef _WIN32
using Native = SOCKET;
using Length = int;
constexpr int kSendFlags = 0;
// SOCKET is unsigned, so a test for a negative value would never catch a failure; INVALID_SOCKET
// is compared instead.
Socket FromNative(Native s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }
bool Interrupted() { return WSAGetLastError() == WSAEINTR; }
#else
using Native = int;
using Length = std::size_t;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a vanished peer is a failed call, not a signal
Socket FromNative(Native s) { return s < 0 ? kNoSocket : static_cast<Socket>(s); }
bool Interrupted() { return errno == EINTR; }
#endif

Native ToNative(Socket s) { return static_cast<Native>(s); }

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Socket OpenTcp() { return FromNative(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

// Asks a throwaway socket that is never connected, so the answer is the system's default and no
// socket in use is touched.
int FreshBufferSize(int option) {
    Socket s = OpenTcp();
    if (s == kNoSocket) return 0;
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(ToNative(s), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &size) != 0) value = 0;
    Close(s);
    return value;
}

}  // namespace

bool Start() {
#ifdef _WIN32
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
#else
    return true;
#endif
}

Socket ListenLoopback(std::uint16_t& port) {
    Socket s = OpenTcp();
    if (s == kNoSocket) return kNoSocket;
    // Port 0 lets bind pick a free port; getsockname then overwrites this address with the port
    // picked, so it has to come after bind.
    sockaddr_in address = Loopback(0);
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        Socket s = FromNative(accept(ToNative(listener), nullptr, nullptr));
        // Only an interrupted accept is tried again; any other failure goes back at once as
        // kNoSocket.
        if (s != kNoSocket || !Interrupted()) return s;
    }
    return kNoSocket;
}

Socket ConnectLoopback(std::uint16_t port) {
    Socket s = OpenTcp();
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = Loopback(port);
    if (connect(ToNative(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close(s);
        return kNoSocket;
    }
    return s;
}

void SetNoDelay(Socket s) {
    int on = 1;
    // Turns off Nagle's algorithm, which could hold a small request back until earlier data is
    // acknowledged.
    setsockopt(ToNative(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void SetReceiveTimeout(Socket s, int milliseconds) {
#ifdef _WIN32
    DWORD value = static_cast<DWORD>(milliseconds);
#else
    // POSIX wants seconds and microseconds where Windows takes plain milliseconds: 1500 becomes 1
    // s and 500000 us.
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
#endif
    setsockopt(ToNative(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

int FreshSendBufferSize() { return FreshBufferSize(SO_SNDBUF); }
int FreshReceiveBufferSize() { return FreshBufferSize(SO_RCVBUF); }

bool SendAll(Socket s, const void* data, std::size_t n, std::size_t piece) {
    const char* p = static_cast<const char*>(data);
    // At least 1, because a zero-byte send returns 0 and would count as failure below; at most
    // kMaxCall, so the length fits an int.
    piece = std::min(std::max<std::size_t>(piece, 1), kMaxCall);
    while (n > 0) {
        const auto sent = send(ToNative(s), p, static_cast<Length>(std::min(n, piece)), kSendFlags);
        // The system may take less than was offered, so the loop moves on by what was sent. With n
        // = 10 and piece = 4, full sends go out as 4, 4 and 2.
        if (sent > 0) {
            p += sent;
            n -= static_cast<std::size_t>(sent);
        } else if (sent == 0 || !Interrupted()) {
            return false;
        }
    }
    return true;
}

bool RecvAll(Socket s, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const long long got = RecvSome(s, p, n);
        // Bytes already received stay in the buffer, but the caller is not told how many.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

long long RecvSome(Socket s, void* data, std::size_t n) {
    const auto length = static_cast<Length>(std::min(n, kMaxCall));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto got = recv(ToNative(s), static_cast<char*>(data), length, 0);
        if (got >= 0) return static_cast<long long>(got);
        // A time-out is not an interruption, so it ends here with -1 instead of waiting again.
        if (!Interrupted()) return -1;
    }
    return -1;
}

int WaitReadable(const Socket* sockets, int count, int milliseconds) {
#ifdef _WIN32
    std::vector<WSAPOLLFD> entries(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) entries[i] = {ToNative(sockets[i]), POLLRDNORM, 0};
    const int ready = WSAPoll(entries.data(), static_cast<ULONG>(count), milliseconds);
#else
    std::vector<pollfd> entries(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) entries[i] = {ToNative(sockets[i]), POLLIN, 0};
    int ready = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // An interrupted wait starts over with the full time.
        ready = poll(entries.data(), static_cast<nfds_t>(count), milliseconds);
        if (ready >= 0 || !Interrupted()) break;
    }
#endif
    if (ready <= 0) return -1;
    for (int i = 0; i < count; ++i) {
        // Hang-ups and errors are reported in revents without being asked for, so a closed socket
        // counts as ready. With 1 and 3 both ready, 1 is returned.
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
    // Lets the result of a failed open be passed in unchecked.
    if (s == kNoSocket) return;
#ifdef _WIN32
    closesocket(ToNative(s));
#else
    close(ToNative(s));
#endif
}

}  // namespace zrbench::net
