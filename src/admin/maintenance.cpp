/*
 * Builds the request for each maintenance operation and hands it to the connection, which sends it
 * and shapes the answer as a status, the caller's buffer, a new block or three header words. A
 * function fills one Message, words first, then texts, then data, and keeps no state between
 * calls. The comparison at the end sends nothing: it judges one status record against the caller's
 * own login.
 */
#include "admin/maintenance.h"

#include "base/result.h"
#include "transport/connection.h"

namespace zr::admin {

namespace {

// The first word of a restructure that carries no name.
constexpr std::int32_t kUnnamed = -1;

// Changes A to Z only and ignores the locale: 'Q' becomes 'q', while digits and bytes outside
// ASCII must match exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::int32_t EngineStatistic(Connection& connection, std::int32_t a, void* buffer) {
    Message request = connection.NewMessage(Opcode::EngineStatistic, {a});
    if (!buffer) return connection.Status(request);
    return connection.CallerBuffer(request, buffer, EngineStatisticBufferSize);
}

std::int32_t GetV3FileInfo(Connection& connection, const char* text1, const char* text2, std::int32_t* out1,
                           std::int32_t* out2, std::int32_t* out3) {
    Message request = connection.NewMessage(Opcode::GetV3FileInfo);
    request.AttachText(text1);
    request.AttachText(text2);
    for (const std::int32_t* out : {out1, out2, out3}) request.RequireOut(out);
    Reply reply;
    if (std::int32_t result = connection.Exchange(request, reply, Connection::PayloadUse::Discard)) return result;
    // Any other server status is returned with nothing stored here, so the caller's three words
    // mean something only on ResultOk.
    if (reply.header.status == ResultOk) {
        *out1 = reply.header.param1;
        *out2 = reply.header.param2;
        *out3 = reply.header.param3;
    }
    return reply.header.status;
}

std::int32_t GetAllBinaryDescriptor(Connection& connection, const char* name, void** block, std::uint32_t* size) {
    Message request = connection.NewMessage(Opcode::GetAllBinaryDescriptor);
    request.AttachText(name);
    return connection.NewBlock(request, size, block);
}

std::int32_t Restructure(Connection& connection, const char* name, const void* data, std::int32_t size) {
    // The null test must come first, as the second test reads through the pointer.
    const bool named = name && *name;
    Message request = connection.NewMessage(Opcode::Restructure, {named ? 0 : kUnnamed});
    if (named) request.AttachText(name);
    request.AttachPayload(data, size);
    return connection.Status(request);
}

std::int32_t GetServerParam(Connection& connection, const char* name, void** value) {
    Message request = connection.NewMessage(Opcode::GetServerParam);
    request.AttachText(name);
    return connection.NewBlock(request, value);
}

bool RemovedBeforeDrop(const StatusRecord& record, const char (&ownLogin4)[32], std::int32_t ownConnectionId) {
    // Both texts end at their terminator or at the field's end.
    for (std::size_t i = 0;; ++i) {
        const char theirs = i < sizeof record.login4 ? record.login4[i] : '\0';
        // At i == 32 this side reads as ended, so a login that fills the whole field still stops
        // the loop.
        const char ours = i < sizeof ownLogin4 ? ownLogin4[i] : '\0';
        // Comparing before the end test makes a prefix fail: "Ann" against "anna" differs at i =
        // 3, '\0' against 'a'.
        if (Lower(theirs) != Lower(ours)) return false;
        if (theirs == '\0') break;
    }
    return record.connectionId != ownConnectionId && record.statusFlag == 0;
}

}  // namespace zr::admin
