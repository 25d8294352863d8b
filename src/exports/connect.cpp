// Entry points: connecting.
#include "transport/connect.h"
#include "frame/handler_table.h"
#include "trace/trace.h"
#include "transport/connection.h"
#include "zurireziz.h"

using namespace zr;

extern "C" {

// Uses the unlocked frame and Check::Slot. The lambda copies the address pointer, not its text, so
// the text must last until the call returns.
int32_t ZR_CALL Connect(int32_t handle, const char* address) {
    return ZR_ENTRY(Connect, handle, address) {
        return UnlockedFrame(handle, Check::Slot,
                             [=](DbHandler& slot) { return ConnectIfNeeded(*slot.connection, address); });
    };
}

}  // extern "C"
