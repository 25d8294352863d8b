// The message header that starts every request and reply, the request being
// built, and the reply received.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "wire/wire.h"

namespace zr {

using wire::kHeaderSize;
using wire::MessageHeader;
using wire::Opcode;

// A request: a copy of the connection's header template and a payload made of
// the caller's own bytes, which are sent from where they are. Problems with
// the payload are kept and reported by the exchange, after its connected test
// and before anything is sent.
class Message {
public:
    explicit Message(const MessageHeader& headerTemplate) : header(headerTemplate) {}

    // Appends size bytes to the payload; length and dataLength follow it.
    // A negative size, or null bytes with a nonzero size, is refused.
    void AttachPayload(const void* bytes, std::int32_t size);
    // Appends the text and its terminating NUL; a null text is refused.
    void AttachText(const char* text);
    // Refuses the request when an out-argument the reply must fill is null.
    void RequireOut(const void* pointer);
    // Refuses the request with this result; the first refusal is the one kept.
    void Refuse(std::int32_t result);
    // Drops the payload once it has been sent.
    void ReleasePayload();

    std::int32_t Fault() const { return fault_; }
    const platform::Piece* Pieces() const { return pieces_; }
    int PieceCount() const { return pieceCount_; }

    MessageHeader header;

private:
    static constexpr int kMaxPieces = 8;
    platform::Piece pieces_[kMaxPieces] = {};
    int pieceCount_ = 0;
    std::int32_t fault_ = 0;
};

// A reply. The payload stays valid while the Reply lives: it lies in the
// connection's receive buffer when it fits there, else in memory of its own.
// A reply received for a new block instead carries that block.
class Reply {
public:
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    MessageHeader header = {};
    const std::uint8_t* payload = nullptr;
    std::uint32_t payloadSize = 0;

    // The block received for the caller; null when it could not be had.
    void* block = nullptr;

    // True when dataLength names a part of the payload that was received.
    bool DataLengthFits() const {
        return header.dataLength >= 0 && static_cast<std::uint32_t>(header.dataLength) <= payloadSize;
    }

private:
    friend class Connection;
    void* ownedPayload_ = nullptr;
};

}  // namespace zr
