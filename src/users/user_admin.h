// What a client can learn of the server and of the other clients, and how
// it removes one.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

class Connection;

namespace users {

std::int32_t GetUserInfo(Connection& connection, void* buffer);
std::int32_t GetServiceNames(Connection& connection, void** block, std::uint32_t* size, std::int32_t* count);
// Only the record's connectionId travels: four payload bytes that the
// dataLength word does not count.
std::int32_t KillUser(Connection& connection, const StatusRecord* record);

}  // namespace users
}  // namespace zr
