#include "frame/version.h"

#include "frame/handler_table.h"

namespace zr {

bool ReadModuleVersion(VersionRecord* record) {
    std::uint32_t most = 0;
    std::uint32_t least = 0;
    const char* path = Process().modulePath;
    if (!*path || !platform::ReadFileVersion(path, &most, &least)) return false;
    record->major = static_cast<std::int32_t>(most >> 16);
    record->minor = static_cast<std::int32_t>(most & 0xFFFF);
    record->build = static_cast<std::int32_t>(least >> 16);
    record->revision = static_cast<std::int32_t>(least & 0xFFFF);
    return true;
}

std::int32_t GetLibraryVersion(std::int32_t* available, std::int32_t versionSize, VersionRecord* version) {
    if (versionSize != static_cast<std::int32_t>(sizeof(VersionRecord))) return ResultBadLength;
    if (!available || !version) return ResultNoMemory;
    VersionRecord record;
    if (!ReadModuleVersion(&record)) return ResultBadLength;
    *available = 1;
    *version = record;
    return ResultOk;
}

}  // namespace zr
