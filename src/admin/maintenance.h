// Database maintenance and server parameters: texts and words out, a status,
// a block or three words back.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

class Connection;

namespace admin {

// Into a buffer of EngineStatisticBufferSize bytes; with a null buffer the
// reply is read and nothing is copied.
std::int32_t EngineStatistic(Connection& connection, std::int32_t a, void* buffer);
std::int32_t GetV3FileInfo(Connection& connection, const char* text1, const char* text2, std::int32_t* out1,
                           std::int32_t* out2, std::int32_t* out3);
std::int32_t GetAllBinaryDescriptor(Connection& connection, const char* name, void** block, std::uint32_t* size);
// With a name: the name and its terminator, then the data. With a null or
// empty one: the data alone, and -1 in the first word.
std::int32_t Restructure(Connection& connection, const char* name, const void* data, std::int32_t size);

std::int32_t GetServerParam(Connection& connection, const char* name, void** value);

// The drop's first step removes every other client that logged in with the
// same login4 text (ASCII letter case aside) and has no status flag set.
bool RemovedBeforeDrop(const StatusRecord& record, const char (&ownLogin4)[32], std::int32_t ownConnectionId);

}  // namespace admin
}  // namespace zr
