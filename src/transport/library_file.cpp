#include "transport/library_file.h"

#include <atomic>

#include "platform/platform.h"

namespace zr {

namespace {
// Found by the first handle of the process, never cleared: the library's
// module stays where it is for as long as the library is loaded.
std::atomic<platform::ModuleHandle> ownModule{nullptr};
}  // namespace

bool FindLibraryFile(std::int32_t* error) {
    platform::ModuleHandle module = nullptr;
    if (!platform::FindOwnModule(&module, error)) return false;
    ownModule.store(module);
    return true;
}

bool ReadModuleVersion(VersionRecord* record) {
    std::uint32_t most = 0;
    std::uint32_t least = 0;
    const platform::ModuleHandle module = ownModule.load();
    if (!module || !platform::ReadModuleFileVersion(module, &most, &least)) return false;
    record->major = static_cast<std::int32_t>(most >> 16);
    record->minor = static_cast<std::int32_t>(most & 0xFFFF);
    record->build = static_cast<std::int32_t>(least >> 16);
    record->revision = static_cast<std::int32_t>(least & 0xFFFF);
    return true;
}

}  // namespace zr
