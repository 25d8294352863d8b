/*
 * Checks the caller's record size and pointers, then hands out the version read from the module.
 */
#include "frame/version.h"

#include "base/result.h"
#include "transport/library_file.h"

namespace zr {

std::int32_t GetLibraryVersion(std::int32_t* available, std::int32_t versionSize, VersionRecord* version) {
    if (versionSize != static_cast<std::int32_t>(sizeof(VersionRecord))) return ResultBadLength;
    if (!available || !version) return ResultNoMemory;
    VersionRecord record;
    // Reading into a local leaves both outputs untouched on failure.
    if (!ReadModuleVersion(&record)) return ResultBadLength;
    *available = 1;
    *version = record;
    return ResultOk;
}

}  // namespace zr
