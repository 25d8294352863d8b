#include "transport/library_file.h"

#include <atomic>

#include "platform/platform.h"

namespace zr {

namespace {
// Found by the first handle of the process, never cleared: the library's
// module stays where it is for as long as the library is loaded.
std::atomic<platform::ModuleHandle> ownModule{nullptr};

// The stamp, once read: the code that is loaded keeps its version, so the
// file is read only until the first read succeeds (each connection checks
// it against the server's).
std::atomic<std::uint32_t> knownMost{0};
std::atomic<std::uint32_t> knownLeast{0};
std::atomic<bool> known{false};

bool ReadStamp(std::uint32_t* most, std::uint32_t* least) {
    if (known.load(std::memory_order_acquire)) {
        *most = knownMost.load(std::memory_order_relaxed);
        *least = knownLeast.load(std::memory_order_relaxed);
        return true;
    }
    const platform::ModuleHandle module = ownModule.load();
    if (!module || !platform::ReadModuleFileVersion(module, most, least)) return false;
    knownMost.store(*most, std::memory_order_relaxed);
    knownLeast.store(*least, std::memory_order_relaxed);
    known.store(true, std::memory_order_release);
    return true;
}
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
    if (!ReadStamp(&most, &least)) return false;
    record->major = static_cast<std::int32_t>(most >> 16);
    record->minor = static_cast<std::int32_t>(most & 0xFFFF);
    record->build = static_cast<std::int32_t>(least >> 16);
    record->revision = static_cast<std::int32_t>(least & 0xFFFF);
    return true;
}

}  // namespace zr
