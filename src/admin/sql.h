// SQL statements, their results, cursors and bookmarks, and extension
// packages. The server does the work; the identifiers are its.
#pragma once

#include <cstdint>

namespace zr {

class Connection;

namespace admin {

// The result's text (up to its terminator) and data, each in a new block.
std::int32_t SqlGetResult(Connection& connection, void** data, std::int32_t* dataLength, char** text);
// c travels in the dataLength word, with no payload.
std::int32_t CursorOperation(Connection& connection, std::int32_t a, std::int32_t b, std::int32_t c, void** block);

// The package and function names, each with its terminator, then *size input
// bytes; the output in a new block, its length in *size.
std::int32_t CallExtFnc(Connection& connection, const char* package, const char* function, const void* input,
                        void** output, std::uint32_t* size);

}  // namespace admin
}  // namespace zr
