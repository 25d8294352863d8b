// The 32-byte text fields of the packed records: a text of at most 31
// characters, its terminator, and zero bytes after it.
#pragma once

#include <cstddef>
#include <cstring>

#include "wire/wire.h"

namespace zr::users {

using Field = char[wire::kTextFieldSize];

// Whether the text fits a field with its terminator.
inline bool FitsField(const char* text) { return std::strlen(text) < wire::kTextFieldSize; }

// Whether a field holds its terminator within its width.
inline bool Terminated(const Field& field) { return std::memchr(field, '\0', sizeof field) != nullptr; }

// The text, cut to 31 characters where longer, then zeros to the field's end.
// A field is read no further than its width.
inline void CopyField(Field& destination, const char* text) {
    std::size_t length = 0;
    while (length < sizeof destination - 1 && text[length]) ++length;
    std::memset(destination, 0, sizeof destination);
    std::memcpy(destination, text, length);
}

}  // namespace zr::users
