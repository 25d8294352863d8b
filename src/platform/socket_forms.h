// What the Berkeley socket interface looks like alike on every system: the
// family and option numbers, socket addresses, and the choice among resolver
// results. Included by each platform's socket code after the system's own
// socket headers, which define the names used here.
#pragma once

#include <cstring>

#include "platform/platform.h"

namespace zr::platform::forms {

inline int NativeFamily(Family family) {
    switch (family) {
        case Family::IPv4:
            return AF_INET;
        case Family::IPv6:
            return AF_INET6;
        default:
            return AF_UNSPEC;
    }
}

inline bool NativeOption(SocketOption option, int* level, int* name) {
    switch (option) {
        case SocketOption::ReuseAddress:
            *level = SOL_SOCKET, *name = SO_REUSEADDR;
            return true;
        case SocketOption::KeepAlive:
            *level = SOL_SOCKET, *name = SO_KEEPALIVE;
            return true;
        case SocketOption::NoDelay:
            *level = IPPROTO_TCP, *name = TCP_NODELAY;
            return true;
        case SocketOption::ReceiveBuffer:
            *level = SOL_SOCKET, *name = SO_RCVBUF;
            return true;
        case SocketOption::SendBuffer:
            *level = SOL_SOCKET, *name = SO_SNDBUF;
            return true;
    }
    return false;
}

// The socket address of an endpoint: 16 bytes for IPv4, 28 for IPv6 with flow
// information and scope 0. Returns its size.
inline int SocketAddress(const Endpoint& endpoint, sockaddr_storage* storage) {
    std::memset(storage, 0, sizeof *storage);
    if (endpoint.family == Family::IPv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        std::memcpy(&v4->sin_addr, endpoint.address, 4);
        return static_cast<int>(sizeof(sockaddr_in));
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    std::memcpy(&v6->sin6_addr, endpoint.address, 16);
    return static_cast<int>(sizeof(sockaddr_in6));
}

// Takes the first result of the wanted family (any family when unspecified)
// and copies its address; false when there is none of IPv4 or IPv6.
template <class AddressInfo>
bool TakeResolved(const AddressInfo* results, Family* family, std::uint8_t (*address)[16]) {
    const int wanted = NativeFamily(*family);
    const AddressInfo* chosen = results;
    if (wanted != AF_UNSPEC) {
        while (chosen && chosen->ai_family != wanted) chosen = chosen->ai_next;
    }
    if (chosen && chosen->ai_family == AF_INET6) {
        *family = Family::IPv6;
        std::memcpy(*address, &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr, 16);
        return true;
    }
    if (chosen && chosen->ai_family == AF_INET) {
        *family = Family::IPv4;
        std::memcpy(*address, &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr, 4);
        return true;
    }
    return false;
}

}  // namespace zr::platform::forms
