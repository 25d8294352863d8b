// Entry points: blobs.
#include "blobs/blobs.h"
#include "frame/handler_table.h"
#include "transport/connection.h"
#include "zurireziz.h"

using namespace zr;

extern "C" {

int32_t ZR_CALL FindBlobEx(int32_t handle, int32_t p1, int32_t p3, uint32_t* byteCount, void** block) {
    return LockedFrame(handle, Check::Full,
                       [=](DbHandler& slot) { return blobs::Find(*slot.connection, p1, p3, byteCount, block); });
}

int32_t ZR_CALL FindBlob(int32_t handle, int32_t p3, uint32_t* byteCount, void** block) {
    return FindBlobEx(handle, blobs::kDefaultKind, p3, byteCount, block);
}

int32_t ZR_CALL NewBlobEx(int32_t handle, int32_t p1, int32_t* p3Out, int32_t dataSize, const void* data) {
    return LockedFrame(handle, Check::Full, [=](DbHandler& slot) {
        return blobs::Create(*slot.connection, p1, p3Out, dataSize, data);
    });
}

int32_t ZR_CALL NewBlob(int32_t handle, int32_t* p3Out, int32_t dataSize, const void* data) {
    return NewBlobEx(handle, blobs::kDefaultKind, p3Out, dataSize, data);
}

int32_t ZR_CALL DelBlobEx(int32_t handle, int32_t p1, int32_t p3) {
    return LockedFrame(handle, Check::Full, [=](DbHandler& slot) { return blobs::Remove(*slot.connection, p1, p3); });
}

int32_t ZR_CALL DelBlob(int32_t handle, int32_t p3) { return DelBlobEx(handle, blobs::kDefaultKind, p3); }

int32_t ZR_CALL OpenBlob(int32_t handle, int32_t p1, const char* text) {
    return LockedFrame(handle, Check::Full, [=](DbHandler& slot) { return blobs::Open(*slot.connection, p1, text); });
}

}  // extern "C"
