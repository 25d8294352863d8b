// Databases and single records: open and close, the write and find calls,
// whose reply is copied back over the caller's record, and the walking calls,
// whose reply comes in a new block.
#pragma once

#include <cstdint>

#include "wire/wire.h"

namespace zr {

class Connection;
class Message;

namespace records {

inline constexpr std::int32_t kDatabaseCount = 25;

// The name OpenDb sends for a database number: "db00" to "db24"; null outside.
const char* DatabaseName(std::int32_t dbNumber);

std::int32_t OpenDb(Connection& connection, std::int32_t dbNumber);
std::int32_t OpenDbExA(Connection& connection, std::int32_t dbNumber, const char* dbName, std::int32_t p3);

// The first recordLength bytes of the buffer at *record go out; the reply's
// record comes back over them and may not be longer.
std::int32_t WriteFind(Connection& connection, wire::Opcode opcode, std::int32_t p1, std::int32_t p2,
                       std::int32_t recordLength, void** record);
// recordLength travels as the dataLength word; the record comes in a new
// block at *record.
std::int32_t Walk(Connection& connection, wire::Opcode opcode, std::int32_t p1, std::int32_t p2,
                  std::int32_t recordLength, void** record);

// The copy-back of a request built by the caller: recordLength bytes of the
// buffer at *record attached and the reply copied over them.
std::int32_t CopyBack(Connection& connection, Message& request, std::int32_t recordLength, void** record);

}  // namespace records
}  // namespace zr
