// The event interface of a handle.
#pragma once

#include <cstdint>

namespace zr {

class Connection;

namespace events {

std::int32_t Request(Connection& connection);
// Hands out the pending events: always none, as nothing queues any.
std::int32_t Get(void** eventBlock, std::int32_t* byteCount);

}  // namespace events
}  // namespace zr
