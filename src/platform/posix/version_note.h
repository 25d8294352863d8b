// The file version of the library, stamped into the library file as an ELF
// note, where the DLL carries its version resource.
#pragma once

#include <cstdint>

namespace zr::platform {

inline constexpr char kVersionNoteName[] = "ZURIREZIZ";
inline constexpr std::uint32_t kVersionNoteType = 1;

// The note as it lies in the file.
struct VersionNote {
    std::uint32_t nameSize;        // the name and its NUL
    std::uint32_t descriptorSize;  // 8
    std::uint32_t type;
    char name[12];                 // the name, padded to whole words
    std::uint32_t mostSignificant;   // major << 16 | minor
    std::uint32_t leastSignificant;  // build << 16 | revision
};
static_assert(sizeof(VersionNote) == 32, "a note is packed to 4-byte words");

}  // namespace zr::platform
