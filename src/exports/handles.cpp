// Entry points: handles, memory, version, and the unsupported ones.
#include "base/memory.h"
#include "frame/handler_table.h"
#include "frame/version.h"
#include "trace/trace.h"
#include "zurireziz.h"

using namespace zr;

namespace {
// The unsupported entry points still run their frames.
std::int32_t NotSupported() { return ResultNotSupported; }
// Takes a slot it does not use, because UnlockedFrame passes one to its operation.
std::int32_t NotSupportedOn(DbHandler&) { return ResultNotSupported; }
}  // namespace

extern "C" {

int32_t ZR_CALL CreateDbHandler(int32_t* handle) {
    return ZR_ENTRY(CreateDbHandler, handle) { return CreateHandler(handle); };
}

int32_t ZR_CALL FreeDbHandler(int32_t handle) {
    return ZR_ENTRY(FreeDbHandler, handle) { return FreeHandler(handle); };
}

// There is no separate logoff request here: the whole handle is freed through the FreeDbHandler
// entry point, so the caller must not free it again.
int32_t ZR_CALL LogoffUser(int32_t handle) {
    return ZR_ENTRY(LogoffUser, handle) { return FreeDbHandler(handle); };
}

// Takes only blocks that came from the library's allocator, as Release reads a size stored just in
// front of the address.
int32_t ZR_CALL FreePtr(void* block) {
    return ZR_ENTRY(FreePtr, block) {
        // Release would accept null silently; this test is what makes a null block an error for
        // callers.
        if (!block) return ResultNoMemory;
        Release(block);
        return ResultOk;
    };
}

int32_t ZR_CALL GetVelaVersion(int32_t* available, int32_t versionSize, VersionRecord* version) {
    return ZR_ENTRY(GetVelaVersion, available, versionSize, version) {
        return GetLibraryVersion(available, versionSize, version);
    };
}

// With no handle among the parameters, the frame runs on the process's default handle.
int32_t ZR_CALL ServerLog(int32_t unused1, int32_t unused2) {
    return ZR_ENTRY(ServerLog, unused1, unused2) {
        return UnlockedFrame(Process().defaultHandle, Check::Full, NotSupportedOn);
    };
}

int32_t ZR_CALL UserLogon(int32_t unused1, int32_t unused2) {
    return ZR_ENTRY(UserLogon, unused1, unused2) {
        return UnlockedFrame(Process().defaultHandle, Check::Full, NotSupportedOn);
    };
}

// Unlike UserLogon, this uses Locked, which is given no handle, and so the operation without a
// slot parameter.
int32_t ZR_CALL GetUserStatus(int32_t unused1, int32_t unused2) {
    return ZR_ENTRY(GetUserStatus, unused1, unused2) { return Locked(NotSupported); };
}

int32_t ZR_CALL GetUserCount(void) {
    // ZR_ENTRY without arguments, which the macro cannot take.
    return trace::Enter<trace::EntryId::GetUserCount>()->*[&]() -> std::int32_t { return Locked(NotSupported); };
}

// The argument is traced and otherwise ignored.
int32_t ZR_CALL RefreshUser(int32_t unused) {
    return ZR_ENTRY(RefreshUser, unused) { return Locked(NotSupported); };
}

}  // extern "C"
