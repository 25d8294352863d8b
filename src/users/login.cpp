/*
 * Logs a user in with one of two requests: four separate texts, or a whole UserParams block. The
 * process-wide initExMode, set by ApplyRemoteParams, decides which one InitUser sends and whether
 * SetOpenMode edits params or asks the server; InitUserEx sends the block in either mode.
 * CheckRemoteParams must pass before ApplyRemoteParams, which tests neither a null mode nor the
 * address length. Both login paths call PublishUserStatus before the login request and end in
 * LoginResult.
 */
#include "users/login.h"

#include <cstddef>
#include <cstring>

#include "base/result.h"
#include "transport/connect.h"
#include "transport/connection.h"
#include "users/status_record.h"
#include "users/text_fields.h"

namespace zr::users {

namespace {

// Off when the library is loaded; set and cleared only by RemoteParams.
bool initExMode = false;

constexpr char kInitExMode[] = "init_ex";

// The highest successful statuses of the two logins.
constexpr std::int32_t kStringLoginBand = 256;
constexpr std::int32_t kBlockLoginBand = 255;

// A failed exchange returns before loginStatus is written. Otherwise the raw status is stored,
// even a failing one, and 0 to band becomes ResultOk: 256 succeeds for the string login but is
// returned as it is for the block login, whose band ends at 255.
std::int32_t LoginResult(Connection& connection, Message& request, std::int32_t band) {
    Reply reply;
    if (std::int32_t result = connection.Exchange(request, reply, Connection::PayloadUse::Discard)) return result;
    connection.loginStatus = reply.header.status;
    const bool success = reply.header.status >= 0 && reply.header.status <= band;
    return success ? ResultOk : reply.header.status;
}

std::int32_t StringLogin(Connection& connection, const char* const (&texts)[4]) {
    Message request = connection.NewMessage(Opcode::StringLogin);
    for (const char* text : texts) request.AttachText(text);
    return LoginResult(connection, request, kStringLoginBand);
}

std::int32_t BlockLogin(Connection& connection, const UserParams& params) {
    Message request = connection.NewMessage(Opcode::BlockLogin);
    request.AttachPayload(&params, static_cast<std::int32_t>(sizeof params));
    return LoginResult(connection, request, kBlockLoginBand);
}

// Every text field of the block holds its terminator.
bool TextsTerminated(const UserParams& params) {
    return Terminated(params.login1) && Terminated(params.login2) && Terminated(params.serverAddress) &&
           Terminated(params.login4) && Terminated(params.login3) && Terminated(params.openMode);
}

// A block of an older layout gets the fields its version lacks; one of the
// current size or version is taken as it is.
void Upgrade(UserParams& params) {
    if (params.size == kParamsSize || params.version == kParamsVersion) return;
    params.size = kParamsSize;
    // A version 1 block gets 10 here and the version 3 defaults below; a version 2 block keeps its
    // own v2Word and gets only the latter.
    if (params.version < 2) params.v2Word = 10;
    if (params.version < 3) {
        params.v3Word2 = 5;
        params.v3Word1 = 17;
        params.v3Text[0] = '\0';
    }
}

}  // namespace

bool InitExMode() { return initExMode; }

std::int32_t CheckRemoteParams(const char* mode, const char* serverAddress) {
    if (!mode) return ResultNoMemory;
    // The block login carries the address, which must not be cut.
    if (std::strcmp(mode, kInitExMode) == 0 && serverAddress && !FitsField(serverAddress)) return ResultBadLength;
    return ResultOk;
}

void ApplyRemoteParams(UserParams& params, const char* mode, const char* serverAddress) {
    initExMode = std::strcmp(mode, kInitExMode) == 0;
    if (!initExMode) return;
    // Wipes the login texts and mode bytes as well, so SetOpenMode and InitUser have to come after
    // this call or their values are lost.
    std::memset(&params, 0, sizeof params);
    CopyField(params.serverAddress, serverAddress);
    CopyField(params.openMode, "s");
    params.modeByte1 = 1;
    params.modeByte2 = 1;
}

std::int32_t SetOpenMode(Connection& connection, UserParams& params, const char* openMode, std::int32_t modeByte1,
                         std::int32_t modeByte2, const char* modeText, std::int32_t modeByte3) {
    if (initExMode) {
        if (!openMode) return ResultNoMemory;
        CopyField(params.openMode, openMode);
        params.modeByte1 = static_cast<std::uint8_t>(modeByte1);
        params.modeByte2 = static_cast<std::uint8_t>(modeByte2);
        params.modeByte3 = static_cast<std::uint8_t>(modeByte3);
        return ResultOk;
    }
    wire::OpenModeRequest payload = {};
    Message request = connection.NewMessage(Opcode::SetOpenMode);
    if (openMode && modeText) {
        CopyField(payload.openMode, openMode);
        CopyField(payload.modeText, modeText);
    } else {
        // Recorded, not returned, so that the exchange makes its connected test first and reports
        // this afterwards, without sending anything.
        request.Refuse(ResultNoMemory);
    }
    payload.modeByte1 = static_cast<std::uint8_t>(modeByte1);
    payload.modeByte2 = static_cast<std::uint8_t>(modeByte2);
    payload.modeByte3 = static_cast<std::uint8_t>(modeByte3);
    request.AttachPayload(&payload, static_cast<std::int32_t>(sizeof payload));
    return connection.Status(request);
}

std::int32_t InitUser(Connection& connection, UserParams& params, const char* const (&texts)[4]) {
    // All four texts are checked before params is touched, so a refused call leaves it unchanged.
    for (const char* text : texts) {
        if (!text) return ResultNoMemory;
        // The block login would carry a cut text, and log in as someone else.
        if (initExMode && !FitsField(text)) return ResultBadLength;
    }
    params.version = kParamsVersion;
    params.size = kParamsSize;
    CopyField(params.login1, texts[0]);
    CopyField(params.login2, texts[1]);
    CopyField(params.login3, texts[2]);
    CopyField(params.login4, texts[3]);
    if (std::int32_t published = PublishUserStatus(connection, params)) return published;
    const std::int32_t login = initExMode ? BlockLogin(connection, params) : StringLogin(connection, texts);
    if (login != ResultOk) return login;
    PublishUserStatus(connection, params);  // the login stands whatever this answers
    return ResultOk;
}

std::int32_t InitUserEx(Connection& connection, UserParams& params, const UserParams* block) {
    if (!block) return ResultNoMemory;
    std::int32_t size = 0;
    std::memcpy(&size, &block->size, sizeof size);
    // The lower bound also refuses negative sizes, which the cast to size_t below would turn into
    // huge ones.
    if (size < static_cast<std::int32_t>(offsetof(UserParams, login1)) || size > kParamsSize) return ResultBadLength;
    // Built in a copy: fields past the end of a short block keep the values already in params, and
    // params is replaced only once every text is known to be terminated.
    UserParams next = params;
    std::memcpy(&next, block, static_cast<std::size_t>(size));
    Upgrade(next);
    if (!TextsTerminated(next)) return ResultBadLength;
    params = next;
    // Needs the terminated address from the new params, which stay in place even if connecting,
    // publishing or the login then fails.
    if (std::int32_t connected = ConnectIfNeeded(connection, params.serverAddress)) return connected;
    if (std::int32_t published = PublishUserStatus(connection, params)) return published;
    return BlockLogin(connection, params);
}

}  // namespace zr::users
