/*
 * Turns searches by key, data block transfers and counter requests into messages and lets the
 * connection carry them out. A function puts its numbers into the message header, attaches any
 * keys or data as payload, and picks the connection call that fits the answer: a new block, one
 * header word, or the caller's own buffer. An unusable key count is marked on the message and the
 * call still goes on to the connection, while a bad counter name is returned at once. No state is
 * kept here between calls.
 */
#include "records/key_lists.h"

#include <limits>

#include "base/result.h"
#include "records/records.h"
#include "transport/connection.h"

namespace zr::records {

namespace {

// The longest counter name.
constexpr int kIdNameLimit = 30;

// The word a character argument travels as: its low 8 bits, sign-extended.
std::int32_t Character(std::int32_t value) { return static_cast<std::int8_t>(value & 0xFF); }

// A key count as the payload size it gives; one that no payload can have is
// refused.
std::int32_t KeyCount(Message& request, const std::uint32_t* byteCount) {
    // A null pointer is reported to the message, and the count then reads as 0, so the caller can
    // go on building the request.
    request.RequireOut(byteCount);
    const std::uint32_t count = byteCount ? *byteCount : 0;
    // The limit is 2147483647. One more would turn negative in the cast below, so the request is
    // refused and 0 returned, which leaves no key bytes to attach.
    if (count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        request.Refuse(ResultNoMemory);
        return 0;
    }
    return static_cast<std::int32_t>(count);
}

}  // namespace

std::int32_t KeyList(Connection& connection, Opcode opcode, std::uint32_t* byteCount, const void* const* key,
                     void** list, std::int32_t p1, std::int32_t p2, std::int32_t p3) {
    Message request = connection.NewMessage(opcode, {p1, p2, p3});
    // The count has to be read before NewBlock, which gets the same pointer for the length of the
    // answer.
    const std::int32_t count = KeyCount(request, byteCount);
    // *key is read only when there are key bytes, so key may be null when the count is 0.
    request.AttachPayload(count > 0 && key ? *key : nullptr, count);
    return connection.NewBlock(request, byteCount, list);
}

std::int32_t FindBetween(Connection& connection, std::int32_t p1, std::int32_t p2, const void* key1, const void* key2,
                         void** list, std::int32_t p3, std::uint32_t* byteCount) {
    Message request = connection.NewMessage(Opcode::FindBetween, {p1, p2, p3});
    const std::int32_t count = KeyCount(request, byteCount);
    // One count serves both keys, so they must be equally long. The lower-numbered key is attached
    // first.
    request.AttachPayload(key1, count);
    request.AttachPayload(key2, count);
    return connection.NewBlock(request, byteCount, list);
}

std::int32_t FindData(Connection& connection, std::uint32_t* byteCount, void** data, std::int32_t dataSize,
                      std::int32_t p3, std::int32_t p1, std::int32_t p2) {
    // As a signed character, a p2 of 200 (0xC8) travels as -56.
    Message request = connection.NewMessage(Opcode::FindData, {p1, Character(p2), p3});
    // No payload goes with this request; the size is only stated in the header.
    request.header.dataLength = dataSize;
    return connection.NewBlock(request, byteCount, data);
}

std::int32_t WriteData(Connection& connection, std::int32_t dataSize, const void* const* data, std::int32_t* p3Out,
                       std::int32_t p1, std::int32_t p2) {
    Message request = connection.NewMessage(Opcode::WriteData, {p1, Character(p2)});
    // With a size of 0 data is not read at all. A negative size is passed on unchanged.
    request.AttachPayload(dataSize != 0 && data ? *data : nullptr, dataSize);
    return connection.HeaderWord(request, &MessageHeader::param3, p3Out);
}

std::int32_t IncFld(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t p3,
                    std::int32_t recordLength, void** record) {
    Message request = connection.NewMessage(Opcode::IncFld, {p1, p2, p3});
    return CopyBack(connection, request, recordLength, record);
}

std::int32_t GetNextId(Connection& connection, const char* idName, std::int32_t* nextId) {
    // The name is checked before a message exists, so a bad one costs no exchange.
    if (!idName || !*idName) return ResultNameMissing;
    // The count stops at 31, so no more than 31 bytes of the name are read: 30 characters pass, 31
    // are too long.
    int length = 0;
    while (length <= kIdNameLimit && idName[length]) ++length;
    if (length > kIdNameLimit) return ResultNameTooLong;
    Message request = connection.NewMessage(Opcode::GetNextId);
    request.AttachText(idName);
    return connection.HeaderWord(request, &MessageHeader::param3, nextId);
}

}  // namespace zr::records
