// Connecting a handle: the address, the socket, the handshake and the check
// that the server speaks the library's version.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

class Connection;

// Nothing to do for a connected Connection; else connects to the address text
// and checks the server's version.
std::int32_t ConnectIfNeeded(Connection& connection, const char* addressText);

// The server's major, minor and build must equal the library's own.
std::int32_t CheckServerVersion(Connection& connection);

// The server's version reply: an unused word, then its VersionRecord.
std::int32_t QueryServerVersion(Connection& connection, std::int32_t* word, VersionRecord* version);

}  // namespace zr
