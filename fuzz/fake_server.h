// A server that lives in memory: it stands in for the library's socket calls
// (no real socket, no name lookup) and hands out the bytes it is given as the
// server's replies. Each receive first writes the last byte of the room the
// library offers, so that a size larger than the library's own buffer shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace zrfuzz {

struct FakeServer {
    // Replies served before the input, what a test sets up by itself: each
    // one once the next request has gone out, as a server answers.
    std::vector<std::vector<std::uint8_t>> prelude;
    std::size_t preludeReply = 0;
    std::size_t preludeAt = 0;
    std::size_t requests = 0;  // send calls so far
    // The input: the hostile server's bytes.
    const std::uint8_t* input = nullptr;
    std::size_t inputSize = 0;
    std::size_t inputAt = 0;

    std::int32_t receiveBuffer = 131072;  // what the socket reports for its buffers
    std::int32_t sendBuffer = 16384;
    std::size_t receiveCap = 0;  // nonzero: a receive returns at most this much
    std::size_t sendCap = 0;     // nonzero: a send takes at most this much
    bool failAtEnd = false;      // past the input receives fail instead of reporting a close

    // Every endpoint connected to, with its port.
    std::vector<zr::platform::Endpoint> connects;

    void Start(const std::uint8_t* bytes, std::size_t size);
};

// The one server of the process; Install puts its calls in place of the
// system's.
FakeServer& Server();
void Install();

// A numeric address as the system would read it, without a name lookup;
// any other name resolves to 10.1.2.3, but for names that end in ".invalid".
bool ResolveWithoutLookup(const char* name, zr::platform::Family* family, std::uint8_t (*address)[16]);

// The handshake reply a well-behaved server gives.
std::vector<std::uint8_t> GoodHandshake();

}  // namespace zrfuzz
