#include "transport/address.h"

#include <cstring>

#include "base/memory.h"
#include "base/result.h"

namespace zr {

Address::~Address() { Release(host); }

namespace {

// Whether length characters of text are an IPv6 address, tested numerically:
// a text with a colon can be nothing else, and no name lookup is needed.
bool IsIPv6Literal(const char* text, std::size_t length) {
    char literal[64];  // longer than any IPv6 address with a scope
    if (length >= sizeof literal) return false;
    std::memcpy(literal, text, length);
    literal[length] = '\0';
    platform::Family family = platform::Family::IPv6;
    std::uint8_t scratch[16];
    return platform::Sockets().resolve(literal, &family, &scratch, true);
}

// The whole text as an IPv6 address: bare, or in brackets with a port.
bool WholeTextIsIPv6(const char* text, std::size_t length, const char* lastColon) {
    if (text[0] == '[' && lastColon > text && lastColon[-1] == ']') {
        return IsIPv6Literal(text + 1, static_cast<std::size_t>(lastColon - text) - 2);
    }
    return IsIPv6Literal(text, length);
}

}  // namespace

std::int32_t SplitAddress(const char* text, Address* address) {
    if (!text) return ResultBadAddress;
    const std::size_t length = std::strlen(text);
    const char* hostBegin = text;
    std::size_t hostLength = length;
    const char* portText = "";

    if (const char* lastColon = std::strrchr(text, ':')) {
        if (!WholeTextIsIPv6(text, length, lastColon)) {
            hostLength = static_cast<std::size_t>(lastColon - text);
            portText = lastColon + 1;
        } else if (lastColon > text && text[0] == '[' && lastColon[-1] == ']') {
            hostBegin = text + 1;
            hostLength = static_cast<std::size_t>(lastColon - text) - 2;
            portText = lastColon + 1;
        }
    }

    // No host names no server: the system's resolver would take an empty
    // name (or empty brackets) for this machine, and send the login there.
    const bool emptyBrackets = hostLength == 2 && hostBegin[0] == '[' && hostBegin[1] == ']';
    if (hostLength == 0 || emptyBrackets) return ResultBadAddress;

    std::uint32_t port = 0;
    for (const char* digit = portText; *digit; ++digit) {
        if (*digit < '0' || *digit > '9') return ResultBadAddress;
        port = port * 10 + static_cast<std::uint32_t>(*digit - '0');
        if (port > 65535) return ResultBadAddress;
    }

    address->host = static_cast<char*>(Allocate(hostLength + 1));
    if (!address->host) return ResultNoMemory;
    std::memcpy(address->host, hostBegin, hostLength);
    address->host[hostLength] = '\0';
    address->hasPort = *portText != '\0';
    address->port = static_cast<std::uint16_t>(port);
    return ResultOk;
}

bool ResolveAddress(const char* name, platform::Family* family, std::uint8_t (*address)[16]) {
    std::memset(*address, 0, sizeof *address);
    return platform::Sockets().resolve(name, family, address, false);
}

}  // namespace zr
