/*
 * Sends the two blob requests that return a header word to the caller: creation from bytes, and
 * the opening of a stream.
 */
#include "blobs/blobs.h"

#include "transport/connection.h"

namespace zr::blobs {

std::int32_t Create(Connection& connection, std::int32_t p1, std::int32_t* p3Out, std::int32_t dataSize,
                    const void* data) {
    Message request = connection.NewMessage(Opcode::NewBlobEx, {p1});
    request.AttachPayload(data, dataSize);
    return connection.HeaderWord(request, &MessageHeader::param3, p3Out);
}

std::int32_t CreateStream(Connection& connection, std::int32_t p1, std::int32_t* p2InOut) {
    // The words are built before RequireOut sees the pointer, so a null one must not be read here.
    Message request = connection.NewMessage(Opcode::CreateBlobStream, {p1, p2InOut ? *p2InOut : 0});
    request.RequireOut(p2InOut);
    Reply reply;
    if (std::int32_t result = connection.Exchange(request, reply, Connection::PayloadUse::Discard)) return result;
    *p2InOut = reply.header.param2;
    return reply.header.status;
}

}  // namespace zr::blobs
