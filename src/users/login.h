// Logging a user in, and the handle's user parameter block.
//
// The string login sends the four login texts; the block login sends the
// whole UserParams block. A status record is published before each login,
// and after a successful InitUser once more.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

class Connection;

namespace users {

// The block login's form of the parameter block.
inline constexpr std::int32_t kParamsSize = 251;
inline constexpr std::int32_t kParamsVersion = 4;

// The login form InitUser uses, chosen by RemoteParams for the process.
bool InitExMode();

// RemoteParams before it creates anything: a mode text, and in init_ex mode
// an address that fits the block.
std::int32_t CheckRemoteParams(const char* mode, const char* serverAddress);
// RemoteParams once connected: in init_ex mode the block gets its defaults
// and the block login is chosen; any other mode chooses the string login.
void ApplyRemoteParams(UserParams& params, const char* mode, const char* serverAddress);

// The open mode: stored in the block in init_ex mode, else sent at once.
std::int32_t SetOpenMode(Connection& connection, UserParams& params, const char* openMode, std::int32_t modeByte1,
                         std::int32_t modeByte2, const char* modeText, std::int32_t modeByte3);

// The four texts into the block, a status record, the login, and after
// success a second status record.
std::int32_t InitUser(Connection& connection, UserParams& params, const char* const (&texts)[4]);

// The caller's block into the handle's (brought up from an older layout),
// connecting to its server address, a status record, the block login.
std::int32_t InitUserEx(Connection& connection, UserParams& params, const UserParams* block);

}  // namespace users
}  // namespace zr
