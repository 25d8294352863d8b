// The library's own file: where it lies, and the version stamped into it,
// which the server's version must match.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

// Finds the module that holds the library's code and remembers it. False, with
// the system's error code in *error, when it cannot be found.
bool FindLibraryFile(std::int32_t* error);

// The version stamped into the module's file; false until the module has been
// found, or when its file or the stamp cannot be read.
bool ReadModuleVersion(VersionRecord* record);

}  // namespace zr
