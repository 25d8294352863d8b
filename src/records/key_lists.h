// Searches by key values that answer with a list, data blocks, counters.
#pragma once

#include <cstdint>

#include "wire/wire.h"

namespace zr {

class Connection;

namespace records {

// FindList, FindGreater, FindLess: *byteCount key bytes from *key; the list
// in a new block at *list, its length in *byteCount.
std::int32_t KeyList(Connection& connection, wire::Opcode opcode, std::uint32_t* byteCount, const void* const* key,
                     void** list, std::int32_t p1, std::int32_t p2, std::int32_t p3);
std::int32_t FindBetween(Connection& connection, std::int32_t p1, std::int32_t p2, const void* key1, const void* key2,
                         void** list, std::int32_t p3, std::uint32_t* byteCount);

// Data blocks: p2 counts as a signed character.
std::int32_t FindData(Connection& connection, std::uint32_t* byteCount, void** data, std::int32_t dataSize,
                      std::int32_t p3, std::int32_t p1, std::int32_t p2);
std::int32_t WriteData(Connection& connection, std::int32_t dataSize, const void* const* data, std::int32_t* p3Out,
                       std::int32_t p1, std::int32_t p2);

std::int32_t IncFld(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t p3,
                    std::int32_t recordLength, void** record);

// A counter name of 1 to 30 characters is checked before anything else.
std::int32_t GetNextId(Connection& connection, const char* idName, std::int32_t* nextId);

}  // namespace records
}  // namespace zr
