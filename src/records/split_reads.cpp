/*
 * Runs reads and counts over a Connection. The two split reads share SplitReply, which does the
 * exchange, checks the reply and works out how many bytes follow the key part; both then copy out
 * of reply.payload, to be used only while the local Reply lives. The whole-payload reads leave
 * allocation and length checks to Connection::NewBlock, and the count comes from a header word.
 * New blocks belong to the caller.
 */
#include "records/split_reads.h"

#include <cstring>

#include "base/memory.h"
#include "base/result.h"
#include "transport/connection.h"

namespace zr::records {

namespace {

// A split reply: the exchange, the server's status, and a payload of at
// least the key part; *restSize is what follows it.
std::int32_t SplitReply(Connection& connection, Message& request, std::int32_t keyLength, Reply& reply,
                        std::uint32_t* restSize) {
    // Transport failure first, then the server's refusal, then the lengths, which are judged only
    // in a reply that reports success.
    if (std::int32_t result = connection.Split(request, reply)) return result;
    if (reply.header.status != ResultOk) return reply.header.status;
    // Without the second test the unsigned rest would wrap. A dataLength of 100 with a key of 16
    // leaves 84; equal lengths leave an empty rest.
    if (!reply.DataLengthFits() || reply.header.dataLength < keyLength) return ResultBadLength;
    *restSize = static_cast<std::uint32_t>(reply.header.dataLength - keyLength);
    return ResultOk;
}

}  // namespace

std::int32_t FindRecEx(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t keyLength,
                       void* keyBuffer, std::int32_t* restLength, void** rest) {
    Message request = connection.NewMessage(Opcode::FindRecEx, {p1, p2});
    request.RequireOut(restLength);
    request.RequireOut(rest);
    // The same buffer goes out as the payload and later takes the key part of the reply, so it
    // must be writable for keyLength bytes.
    request.AttachPayload(keyBuffer, keyLength);
    Reply reply;
    std::uint32_t restSize = 0;
    if (std::int32_t result = SplitReply(connection, request, keyLength, reply, &restSize)) return result;
    const auto key = static_cast<std::uint32_t>(keyLength);
    *restLength = static_cast<std::int32_t>(restSize);
    *rest = AllocateCopy(reply.payload + key, restSize);
    if (!*rest) return ResultNoMemory;
    // Copied last, so a failed allocation leaves the caller's key buffer as it was.
    if (key > 0) std::memcpy(keyBuffer, reply.payload, key);
    return ResultOk;
}

std::int32_t WalkEx(Connection& connection, Opcode opcode, std::int32_t p1, std::int32_t p2,
                    const std::int32_t* keyLength, void** keyBlock, std::int32_t* restLength, void** rest) {
    Message request = connection.NewMessage(opcode, {p1, p2});
    request.RequireOut(keyLength);
    request.RequireOut(keyBlock);
    request.RequireOut(restLength);
    request.RequireOut(rest);
    // The checks above do not return, so a null keyLength gets this far and must not be read.
    const std::int32_t key = keyLength ? *keyLength : 0;
    if (key < 0) request.Refuse(ResultNoMemory);
    // No payload is attached; this word alone carries the key length.
    request.header.dataLength = key;
    Reply reply;
    std::uint32_t restSize = 0;
    if (std::int32_t result = SplitReply(connection, request, key, reply, &restSize)) return result;
    *restLength = static_cast<std::int32_t>(restSize);
    void* restCopy = AllocateCopy(reply.payload + key, restSize);
    void* keyCopy = AllocateCopy(reply.payload, static_cast<std::uint32_t>(key));
    if (!restCopy || !keyCopy) {
        // Half a result is no result: the caller gets neither block.
        Release(restCopy);
        Release(keyCopy);
        *rest = nullptr;
        *keyBlock = nullptr;
        return ResultNoMemory;
    }
    *rest = restCopy;
    *keyBlock = keyCopy;
    return ResultOk;
}

std::int32_t GetAllRec(Connection& connection, std::int32_t p1, std::int32_t p2, std::uint32_t* byteCount,
                       void** records) {
    Message request = connection.NewMessage(Opcode::GetAllRec, {p1, p2});
    // *byteCount goes out as the dataLength word and is overwritten with the reply's length on
    // success.
    if (byteCount) request.header.dataLength = static_cast<std::int32_t>(*byteCount);
    return connection.NewBlock(request, byteCount, records);
}

std::int32_t FindByKey(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t keyLength,
                       const void* keyBuffer, std::int32_t p3, void** record) {
    Message request = connection.NewMessage(Opcode::FindByKey, {p1, p2, p3});
    request.AttachPayload(keyBuffer, keyLength);
    // The caller gets no length; this form puts a zero byte after the record instead.
    return connection.NewBlock(request, record);
}

std::int32_t GetConditionedCount(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t* count,
                                 std::int32_t keyLength, const void* key1, const void* key2, std::int32_t p3) {
    Message request = connection.NewMessage(Opcode::GetConditionedCount, {p1, p2, p3});
    request.RequireOut(count);
    request.AttachPayload(key1, keyLength);
    request.AttachPayload(key2, keyLength);
    Reply reply;
    // A failed exchange leaves *count as it was.
    if (std::int32_t result = connection.Exchange(request, reply, Connection::PayloadUse::Discard)) return result;
    // A refusal counts nothing.
    *count = reply.header.status == ResultOk ? reply.header.param3 : 0;
    return reply.header.status;
}

}  // namespace zr::records
