/*
 * Sends links, transaction starts and lock-owner queries, each as one request over the Connection,
 * and returns the resulting status.
 */
#include "relations/relations.h"

#include "transport/connection.h"

namespace zr::relations {

std::int32_t Link(Connection& connection, Opcode opcode, wire::LinkRequest link) {
    // link is a by-value copy, so its address stays good until the exchange is over.
    return StatusOfBytes(connection, opcode, {}, static_cast<std::int32_t>(sizeof link), &link);
}

std::int32_t BeginTransaction(Connection& connection, const char* text, std::int32_t dataSize, const void* data) {
    Message request = connection.NewMessage(Opcode::BeginTransaction);
    request.AttachText(text);
    request.AttachPayload(data, dataSize);
    return connection.Status(request);
}

std::int32_t WhoMadeLock(Connection& connection, std::int32_t p1, std::int32_t p2, std::int32_t p3, void* buffer) {
    Message request = connection.NewMessage(Opcode::WhoMadeLock, {p1, p2, p3});
    return connection.CallerBuffer(request, buffer, LockOwnerBufferSize);
}

}  // namespace zr::relations
