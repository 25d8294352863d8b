#include "users/status_record.h"

#include "base/result.h"
#include "transport/connection.h"
#include "users/text_fields.h"

namespace zr::users {

std::int32_t SetUserInfo(Connection& connection, StatusRecord* record) {
    Message request = connection.NewMessage(Opcode::SetUserInfo);
    request.RequireOut(record);
    // Unconnected or refused: the exchange answers so, and the record stays
    // as it was.
    if (!connection.Connected() || request.Fault()) return connection.Status(request);
    record->loginStatus = connection.loginStatus;
    record->clientId = connection.HeaderTemplate().clientId;
    record->connectionId = connection.ConnectionId();
    record->statusWord1 = 1;
    record->statusWord2 = 1;
    record->statusFlag = 0;
    request.AttachPayload(record, static_cast<std::int32_t>(sizeof *record));
    return connection.Status(request);
}

std::int32_t PublishUserStatus(Connection& connection, const UserParams& params) {
    StatusRecord record = {};
    CopyField(record.login1, params.login1);
    CopyField(record.login2, params.login2);
    CopyField(record.login4, params.login4);
    platform::HostProgramName(record.programName, sizeof record.programName);
    return SetUserInfo(connection, &record);
}

}  // namespace zr::users
