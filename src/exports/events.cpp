// Entry points: events.
#include "events/events.h"
#include "frame/handler_table.h"
#include "trace/trace.h"
#include "zurireziz.h"

using namespace zr;

extern "C" {

// The pointer is not kept: the call only sets eventsRequested to 1, so repeating it changes
// nothing more.
int32_t ZR_CALL SetEventPtr(int32_t handle, void* unused1) {
    return ZR_ENTRY(SetEventPtr, handle, unused1) {
        return UnlockedFrame(handle, Check::Full, [](DbHandler& slot) { return events::Request(*slot.connection); });
    };
}

// The cookie is dropped, but the frame still applies its check to the handle.
int32_t ZR_CALL SetEventCookie(int32_t handle, intptr_t unused1) {
    return ZR_ENTRY(SetEventCookie, handle, unused1) {
        return UnlockedFrame(handle, Check::Full, [](DbHandler&) { return ResultOk; });
    };
}

// Null outputs give ResultNoMemory; otherwise both are cleared before the drain.
int32_t ZR_CALL GetEvents(int32_t handle, void** eventBlock, int32_t* byteCount) {
    return ZR_ENTRY(GetEvents, handle, eventBlock, byteCount) {
        return LockedFrame(handle, Check::Full, [=](DbHandler&) { return events::Get(eventBlock, byteCount); });
    };
}

}  // extern "C"
