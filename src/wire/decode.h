// Human-readable forms of wire messages: one block of text per request or
// reply, for traces and for the command-line client.
//
// A block names the opcode, lists the header words and shows the payload as
// text where it is printable and as hex otherwise, cut after
// kDumpLimit bytes. The password fields of the two login requests are never
// shown: they read <hidden>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/wire.h"

namespace zr::wire {

// Payload bytes shown at the most; the rest is counted, not shown.
inline constexpr std::size_t kDumpLimit = 256;

// `size` bytes at `data`, at most `limit` of them: as a quoted text when every
// byte is printable ASCII (NUL bytes are shown as \0, tab and line feed as \t
// and \n), else as rows of 16 hex bytes with their printable characters beside
// them. A cut dump ends with a line saying how many bytes were left out.
std::string DumpBytes(const std::uint8_t* data, std::size_t size, std::size_t limit = kDumpLimit);

// One message as a block of lines, the last one ending in a line feed.
// `payload` holds the first `size` bytes of the message's payload (possibly
// fewer than the header's length announces, when the caller kept only a
// head of it); `isReply` tells a reply from a request, which decides the
// status line and the masking of the login requests.
std::string DescribeMessage(const MessageHeader& header, const std::uint8_t* payload, std::size_t size,
                            bool isReply);

}  // namespace zr::wire
