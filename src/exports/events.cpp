// Entry points: events.
#include "events/events.h"
#include "frame/handler_table.h"
#include "zurireziz.h"

using namespace zr;

extern "C" {

int32_t ZR_CALL SetEventPtr(int32_t handle, void*) {
    return UnlockedFrame(handle, Check::Full, [](DbHandler& slot) { return events::Request(*slot.connection); });
}

int32_t ZR_CALL SetEventCookie(int32_t handle, intptr_t) {
    return UnlockedFrame(handle, Check::Full, [](DbHandler&) { return ResultOk; });
}

int32_t ZR_CALL GetEvents(int32_t handle, void** eventBlock, int32_t* byteCount) {
    return LockedFrame(handle, Check::Full, [=](DbHandler&) { return events::Get(eventBlock, byteCount); });
}

}  // extern "C"
