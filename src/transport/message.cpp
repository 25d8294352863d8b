/*
 * Builds a request's payload as pieces that point at the caller's bytes, so those must outlive the
 * send, and keeps both header lengths in step. The first refusal stays in fault_ and makes later
 * AttachPayload calls do nothing, so callers can attach without checking.
 */
#include "transport/message.h"

#include <cstring>
#include <limits>

#include "base/memory.h"
#include "base/result.h"

namespace zr {

void Message::AttachPayload(const void* bytes, std::int32_t size) {
    if (fault_) return;
    // Summed in 64 bits so the total cannot wrap before the limit test. From a length of
    // kHeaderSize, 10 bytes give kHeaderSize + 10 and a dataLength of 10.
    const std::uint64_t length = std::uint64_t{header.length} + static_cast<std::uint32_t>(size);
    if (size < 0 || (size > 0 && !bytes) || pieceCount_ == kMaxPieces ||
        length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return Refuse(ResultNoMemory);
    }
    if (size == 0) return;
    pieces_[pieceCount_++] = {bytes, static_cast<std::size_t>(size)};
    header.length = static_cast<std::uint32_t>(length);
    header.dataLength = static_cast<std::int32_t>(length - kHeaderSize);
}

void Message::AttachText(const char* text) {
    if (!text) return Refuse(ResultNoMemory);
    const std::size_t size = std::strlen(text) + 1;
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return Refuse(ResultNoMemory);
    AttachPayload(text, static_cast<std::int32_t>(size));
}

void Message::RequireOut(const void* pointer) {
    if (!pointer) Refuse(ResultNoMemory);
}

void Message::Refuse(std::int32_t result) {
    if (!fault_) fault_ = result;
}

void Message::ReleasePayload() {
    if (pieceCount_ == 0) return;
    pieceCount_ = 0;
    header.length = kHeaderSize;
    header.dataLength = 0;
}

Reply::~Reply() {
    Release(ownedPayload_);
    Release(block);
}

}  // namespace zr
