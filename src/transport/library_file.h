// The library's own file: where it lies, and the version stamped into it,
// which the server's version must match.
#pragma once

#include <cstdint>

#include "zurireziz.h"

namespace zr {

// Finds the file that holds the library's code and remembers its path; a path
// found earlier stays when it cannot be read again. False, with the system's
// error code in *error, when the library's own module cannot be found.
bool FindLibraryFile(std::int32_t* error);

// The version stamped into that file; false until a path has been found or
// when the stamp cannot be read.
bool ReadModuleVersion(VersionRecord* record);

}  // namespace zr
