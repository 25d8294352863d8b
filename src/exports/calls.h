// The frame of an entry point around one operation on its handle's
// connection: each entry point is one of these with its arguments.
#pragma once

#include <cstdint>

#include "frame/handler_table.h"
#include "transport/connection.h"

namespace zr {

template <class Operation, class... Args>
std::int32_t LockedOn(std::int32_t handle, Check check, Operation operation, Args... args) noexcept {
    return LockedFrame(handle, check, [&](DbHandler& slot) { return operation(*slot.connection, args...); });
}

template <class Operation, class... Args>
std::int32_t UnlockedOn(std::int32_t handle, Check check, Operation operation, Args... args) noexcept {
    return UnlockedFrame(handle, check, [&](DbHandler& slot) { return operation(*slot.connection, args...); });
}

}  // namespace zr
