// Blobs: byte objects of any length kept by the server, named by parameter
// words the library passes through.
#pragma once

#include <cstdint>

namespace zr {

class Connection;

namespace blobs {

// The first parameter word of the short forms.
inline constexpr std::int32_t kDefaultKind = 13;

std::int32_t Find(Connection& connection, std::int32_t p1, std::int32_t p3, std::uint32_t* byteCount, void** block);
std::int32_t Create(Connection& connection, std::int32_t p1, std::int32_t* p3Out, std::int32_t dataSize,
                    const void* data);
std::int32_t Remove(Connection& connection, std::int32_t p1, std::int32_t p3);
std::int32_t Open(Connection& connection, std::int32_t p1, const char* text);

}  // namespace blobs
}  // namespace zr
