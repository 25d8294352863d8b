// Reads whose reply is cut at the caller's key length into a key part and
// the rest, whole-payload reads, and counts.
#pragma once

#include <cstdint>

#include "wire/wire.h"

namespace zr {

class Connection;

namespace records {

// The key part over keyBuffer, the rest in a new block.
std::int32_t FindRecEx(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t keyLength,
                       void* keyBuffer, std::int32_t* restLength, void** rest);
// The key part and the rest each in a new block; *keyLength is only read.
std::int32_t WalkEx(Connection& connection, wire::Opcode opcode, std::int32_t p1, std::int32_t p2,
                    const std::int32_t* keyLength, void** keyBlock, std::int32_t* restLength, void** rest);

std::int32_t GetAllRec(Connection& connection, std::int32_t p1, std::int32_t p2, std::uint32_t* byteCount,
                       void** records);
std::int32_t FindByKey(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t keyLength,
                       const void* keyBuffer, std::int32_t p3, void** record);
std::int32_t GetConditionedCount(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t* count,
                                 std::int32_t keyLength, const void* key1, const void* key2, std::int32_t p3);

}  // namespace records
}  // namespace zr
