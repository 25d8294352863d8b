// Relation groups, transactions and record locks. The library keeps none of
// them: each is the server's, reached with one request.
#pragma once

#include <cstdint>

#include "wire/wire.h"

namespace zr {

class Connection;

namespace relations {

// AddParent and AddChild: seven words as the payload, no parameter words.
std::int32_t Link(Connection& connection, wire::Opcode opcode, wire::LinkRequest link);

// The text with its terminator, then dataSize bytes of data.
std::int32_t BeginTransaction(Connection& connection, const char* text, std::int32_t dataSize, const void* data);

// Who holds the lock: copied into a buffer of LockOwnerBufferSize bytes.
std::int32_t WhoMadeLock(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t p3, void* buffer);

}  // namespace relations
}  // namespace zr
