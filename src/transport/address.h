// Server address texts: splitting into host and port, and name resolution.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zr {

struct Address {
    Address() = default;
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;
    ~Address();

    char* host = nullptr;  // NUL-terminated, owned
    bool hasPort = false;
    std::uint16_t port = 0;
};

// Splits "host", "host:port", "a.b.c.d:port", a bare IPv6 address, or an
// IPv6 address in brackets with a port, "[v6]:port". A text with a colon is
// tested as an IPv6 address numerically (a colon cannot be part of a host
// name), the same way on every system. ResultBadAddress for a null text, a text
// with no host ("", ":port", "[]:port"), or a port that is not all digits or
// above 65535.
std::int32_t SplitAddress(const char* text, Address* address);

// Resolves name into 16 address bytes (zero on failure) in *family, or in the
// first family found when *family is Unspecified. On failure the thread's last
// socket error says why.
bool ResolveAddress(const char* name, platform::Family* family, std::uint8_t (*address)[16]);

}  // namespace zr
