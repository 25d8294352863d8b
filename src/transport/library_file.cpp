#include "transport/library_file.h"

#include <cstring>

#include "platform/platform.h"

namespace zr {

namespace {
// Filled by the first handle of the process, never cleared.
char modulePath[261] = "";
}  // namespace

bool FindLibraryFile(std::int32_t* error) {
    platform::ModuleHandle module = nullptr;
    if (!platform::FindOwnModule(&module, error)) return false;
    char path[sizeof modulePath];
    if (platform::ModuleFilePath(module, path, sizeof path)) std::memcpy(modulePath, path, sizeof path);
    return true;
}

bool ReadModuleVersion(VersionRecord* record) {
    std::uint32_t most = 0;
    std::uint32_t least = 0;
    if (!*modulePath || !platform::ReadFileVersion(modulePath, &most, &least)) return false;
    record->major = static_cast<std::int32_t>(most >> 16);
    record->minor = static_cast<std::int32_t>(most & 0xFFFF);
    record->build = static_cast<std::int32_t>(least >> 16);
    record->revision = static_cast<std::int32_t>(least & 0xFFFF);
    return true;
}

}  // namespace zr
