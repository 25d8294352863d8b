/*
 * Carries the SQL, cursor and extension calls whose requests or replies need more than plain words
 * and texts. Each builds one Message, lets the connection exchange it, and turns the reply into
 * blocks that the caller then owns. The work lies in the lengths: they are checked before any
 * bytes are split, copied or sent.
 */
#include "admin/sql.h"

#include <cstring>
#include <limits>

#include "base/memory.h"
#include "base/result.h"
#include "transport/connection.h"

namespace zr::admin {

std::int32_t SqlGetResult(Connection& connection, void** data, std::int32_t* dataLength, char** text) {
    Message request = connection.NewMessage(Opcode::SqlGetResult);
    request.RequireOut(data);
    request.RequireOut(dataLength);
    request.RequireOut(text);
    Reply reply;
    if (std::int32_t result = connection.Split(request, reply)) return result;
    if (reply.header.status != ResultOk) return reply.header.status;
    // The text must end within the payload, or it cannot be read.
    if (!reply.DataLengthFits()) return ResultBadLength;
    const auto size = static_cast<std::uint32_t>(reply.header.dataLength);
    // The search is bounded by size, so a payload without a terminator is refused instead of being
    // read past its end.
    const void* terminator = std::memchr(reply.payload, '\0', size);
    if (!terminator) return ResultBadLength;
    // The terminator counts as text: for the 6 bytes "ab\0XYZ", textSize is 3 and rest is 3.
    const auto textSize = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(terminator) - reply.payload) + 1;
    const std::uint32_t rest = size - textSize;

    *dataLength = static_cast<std::int32_t>(rest);
    *text = static_cast<char*>(AllocateCopy(reply.payload, textSize));
    if (!*text) return ResultNoMemory;
    *data = AllocateCopy(reply.payload + textSize, rest);
    // Null here means lack of memory and not empty data, as AllocateCopy gives a valid block for 0
    // bytes. The text is taken back so that the caller is not left with half a result.
    if (!*data) {
        Release(*text);
        *text = nullptr;
        *dataLength = 0;
        return ResultNoMemory;
    }
    return ResultOk;
}

std::int32_t CursorOperation(Connection& connection, std::int32_t a, std::int32_t b, std::int32_t c, void** block) {
    Message request = connection.NewMessage(Opcode::CursorOperation, {a, b});
    request.header.dataLength = c;
    return connection.NewBlock(request, block);
}

std::int32_t CallExtFnc(Connection& connection, const char* package, const char* function, const void* input,
                        void** output, std::uint32_t* size) {
    Message request = connection.NewMessage(Opcode::CallExtFnc);
    request.RequireOut(output);
    request.RequireOut(size);
    if (!output || !size) return connection.Status(request);
    // *size is both input and output, so the input length must be read before it is cleared below.
    const std::uint32_t count = *size;
    // From here on every failure leaves no output behind.
    *output = nullptr;
    *size = 0;
    request.AttachText(package);
    request.AttachText(function);
    // AttachPayload takes a signed length: 2147483647 still fits, while 2147483648 would turn
    // negative in the cast.
    if (count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) request.Refuse(ResultNoMemory);
    request.AttachPayload(input, static_cast<std::int32_t>(count));
    Reply reply;
    if (std::int32_t result = connection.Exchange(request, reply, Connection::PayloadUse::BlockUnlessEmpty)) {
        return result;
    }
    // An empty reply leaves *output null and *size 0 even on ResultOk, so callers must not take
    // success as proof of a block.
    if (reply.header.status != ResultOk || reply.header.dataLength == 0) return reply.header.status;
    return TakeReplyPayload(reply, size, output, true);
}

}  // namespace zr::admin
