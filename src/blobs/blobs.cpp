#include "blobs/blobs.h"

#include "transport/connection.h"

namespace zr::blobs {

std::int32_t Find(Connection& connection, std::int32_t p1, std::int32_t p3, std::uint32_t* byteCount, void** block) {
    Message request = connection.NewMessage(Opcode::FindBlobEx);
    request.header.param1 = p1;
    request.header.param3 = p3;
    return connection.NewBlock(request, byteCount, block);
}

std::int32_t Create(Connection& connection, std::int32_t p1, std::int32_t* p3Out, std::int32_t dataSize,
                    const void* data) {
    Message request = connection.NewMessage(Opcode::NewBlobEx);
    request.header.param1 = p1;
    request.AttachPayload(data, dataSize);
    return connection.HeaderWord(request, &MessageHeader::param3, p3Out);
}

std::int32_t Remove(Connection& connection, std::int32_t p1, std::int32_t p3) {
    Message request = connection.NewMessage(Opcode::DelBlobEx);
    request.header.param1 = p1;
    request.header.param3 = p3;
    return connection.Status(request);
}

std::int32_t Open(Connection& connection, std::int32_t p1, const char* text) {
    Message request = connection.NewMessage(Opcode::OpenBlob);
    request.header.param1 = p1;
    request.AttachText(text);
    return connection.Status(request);
}

}  // namespace zr::blobs
