// Entry points: connecting.
#include "frame/handler_table.h"
#include "transport/connect.h"
#include "transport/connection.h"
#include "zurireziz.h"

using namespace zr;

extern "C" {

int32_t ZR_CALL Connect(int32_t handle, const char* address) {
    return UnlockedFrame(handle, Check::Slot,
                         [=](DbHandler& slot) { return ConnectIfNeeded(*slot.connection, address); });
}

}  // extern "C"
