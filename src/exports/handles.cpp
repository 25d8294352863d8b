// Entry points: handles, memory, version, and the unsupported ones.
#include "frame/handler_table.h"
#include "base/memory.h"
#include "frame/version.h"
#include "zurireziz.h"

using namespace zr;

namespace {
// The unsupported entry points still run their frames.
std::int32_t NotSupported() { return ResultNotSupported; }
std::int32_t NotSupportedOn(DbHandler&) { return ResultNotSupported; }
}  // namespace

extern "C" {

int32_t ZR_CALL CreateDbHandler(int32_t* handle) { return CreateHandler(handle); }

int32_t ZR_CALL FreeDbHandler(int32_t handle) { return FreeHandler(handle); }

int32_t ZR_CALL LogoffUser(int32_t handle) { return FreeDbHandler(handle); }

int32_t ZR_CALL FreePtr(void* block) {
    if (!block) return ResultNoMemory;
    Release(block);
    return ResultOk;
}

int32_t ZR_CALL GetVelaVersion(int32_t* available, int32_t versionSize, VersionRecord* version) {
    return GetLibraryVersion(available, versionSize, version);
}

int32_t ZR_CALL ServerLog(int32_t, int32_t) {
    return UnlockedFrame(Process().defaultHandle, Check::Full, NotSupportedOn);
}

int32_t ZR_CALL UserLogon(int32_t, int32_t) {
    return UnlockedFrame(Process().defaultHandle, Check::Full, NotSupportedOn);
}

int32_t ZR_CALL GetUserStatus(int32_t, int32_t) { return Locked(NotSupported); }

int32_t ZR_CALL GetUserCount(void) { return Locked(NotSupported); }

int32_t ZR_CALL RefreshUser(int32_t) { return Locked(NotSupported); }

}  // extern "C"
