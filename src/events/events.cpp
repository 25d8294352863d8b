#include "events/events.h"

#include "transport/event_queue.h"
#include "base/result.h"
#include "transport/connection.h"

namespace zr::events {

std::int32_t Request(Connection& connection) {
    connection.eventsRequested = 1;
    return ResultOk;
}

std::int32_t Get(void** eventBlock, std::int32_t* byteCount) {
    if (!eventBlock || !byteCount) return ResultNoMemory;
    *eventBlock = nullptr;
    *byteCount = 0;
    // The handle's own queue never receives a record; a queue of the call's
    // own is drained in its place.
    EventQueue pending;
    return pending.Drain(eventBlock, byteCount) ? ResultNoMemory : ResultOk;
}

}  // namespace zr::events
