// Blobs: byte objects of any length kept by the server, named by parameter
// words the library passes through, written whole or in pieces through a
// stream.
#pragma once

#include <cstdint>

namespace zr {

class Connection;

namespace blobs {

// The first parameter word of the short forms.
inline constexpr std::int32_t kDefaultKind = 13;

std::int32_t Create(Connection& connection, std::int32_t p1, std::int32_t* p3Out, std::int32_t dataSize,
                    const void* data);
// Sends *p2InOut and stores the reply's second word there, whatever the
// server's status.
std::int32_t CreateStream(Connection& connection, std::int32_t p1, std::int32_t* p2InOut);

}  // namespace blobs
}  // namespace zr
