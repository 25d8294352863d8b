#include "users/user_admin.h"

#include <cstring>

#include "base/result.h"
#include "transport/connection.h"

namespace zr::users {

std::int32_t GetUserInfo(Connection& connection, void* buffer) {
    Message request = connection.NewMessage(Opcode::GetUserInfo);
    request.RequireOut(buffer);
    return connection.CallerBuffer(request, buffer, UserInfoBufferSize);
}

std::int32_t GetServiceNames(Connection& connection, void** block, std::uint32_t* size, std::int32_t* count) {
    Message request = connection.NewMessage(Opcode::GetServiceNames);
    request.RequireOut(block);
    request.RequireOut(size);
    request.RequireOut(count);
    Reply reply;
    if (std::int32_t result = connection.Exchange(request, reply, Connection::PayloadUse::Block)) return result;
    const std::int32_t taken = TakeReplyPayload(reply, size, block, true);
    // The count comes with the names, also when their block cannot be had.
    if (taken == ResultOk || (taken == ResultNoMemory && reply.header.status == ResultOk)) {
        *count = reply.header.param1;
    }
    return taken;
}

std::int32_t KillUser(Connection& connection, const StatusRecord* record) {
    Message request = connection.NewMessage(Opcode::KillUser);
    std::int32_t connectionId = 0;
    if (record) {
        std::memcpy(&connectionId, &record->connectionId, sizeof connectionId);
    } else {
        request.Refuse(ResultNoMemory);
    }
    request.AttachPayload(&connectionId, sizeof connectionId);
    request.header.dataLength = 0;
    return connection.Status(request);
}

}  // namespace zr::users
