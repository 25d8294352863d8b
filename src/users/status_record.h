// The status record a client publishes to describe its connection.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

class Connection;

namespace users {

// Stamps the record with the connection's login status, client id and
// connection id, 1 and 1 in the two status words and 0 in the flag, then
// publishes it. Not connected: nothing sent and the record untouched.
std::int32_t SetUserInfo(Connection& connection, StatusRecord* record);

// Publishes the record of a login: the handle's three published login texts
// and the host program's name, every other byte zero.
std::int32_t PublishUserStatus(Connection& connection, const UserParams& params);

}  // namespace users
}  // namespace zr
