// The library's own file version, read from its file.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

// False until the first handle of the process has found the library's file.
bool ReadModuleVersion(VersionRecord* record);

std::int32_t GetLibraryVersion(std::int32_t* available, std::int32_t versionSize, VersionRecord* version);

}  // namespace zr
