// GetVelaVersion: the library's own file version, read from its file.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

std::int32_t GetLibraryVersion(std::int32_t* available, std::int32_t versionSize, VersionRecord* version);

}  // namespace zr
