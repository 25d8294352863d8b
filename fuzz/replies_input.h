// The input of the replies target, shared with the corpus generator: 16
// bytes of controls, then the bytes the server sends, in order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "entry_points.h"

namespace zrfuzz {

#pragma pack(push, 1)
struct RepliesControls {
    std::uint8_t entry;       // the entry point called: its index in the table, modulo the table's size
    std::uint8_t sockets;     // bits 0-2 and 3-5: the receive and send buffer sizes (kBufferSizes);
                              // bit 6: past the input a receive fails instead of reporting a close;
                              // bit 7: each send takes at most 13 bytes
    std::uint8_t receiveCap;  // nonzero: a receive returns at most this many bytes
    std::uint8_t size;        // the byte count argument
    std::int32_t p1, p2, p3;  // the parameter words
};
#pragma pack(pop)
static_assert(sizeof(RepliesControls) == 16, "the controls are 16 bytes");

// What the socket reports for its buffers; the library makes at least a
// header of each.
inline constexpr std::int32_t kBufferSizes[8] = {131072, 56, 57, 64, 100, 377, 4096, 0};
inline constexpr std::uint8_t kFailAtEnd = 1u << 6;
inline constexpr std::uint8_t kShortSends = 1u << 7;
inline constexpr std::size_t kShortSend = 13;

// The controls of a call with the table's usual arguments.
inline RepliesControls DefaultControls(std::uint8_t entry) {
    zrtest::CallArguments usual;
    return RepliesControls{entry, 0, 0, static_cast<std::uint8_t>(usual.size), usual.p1, usual.p2, usual.p3};
}

// The arguments the controls give: the words and the count as they are, the
// first text as long as the count says (modulo 40, so that texts longer than
// a 32-byte field come up), the others fixed.
inline void ApplyControls(const RepliesControls& controls, zrtest::CallArguments& arguments) {
    arguments.p1 = controls.p1;
    arguments.p2 = controls.p2;
    arguments.p3 = controls.p3;
    arguments.size = controls.size;
    arguments.texts[0] = std::string(controls.size % 40, 'n');
    arguments.texts[1] = "f";
    arguments.texts[2] = "";
}

}  // namespace zrfuzz
