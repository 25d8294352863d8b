/*
 * Connects on demand and compares versions: the Version request follows a successful Open, and
 * major, minor and build must all match what the library reads from its own module.
 */
#include "transport/connect.h"

#include <cstring>

#include "base/result.h"
#include "transport/library_file.h"
#include "transport/connection.h"

namespace zr {

namespace {
constexpr std::uint32_t kVersionReplySize = sizeof(wire::VersionReply);
}  // namespace

std::int32_t ConnectIfNeeded(Connection& connection, const char* addressText) {
    if (connection.Connected()) return ResultOk;
    if (std::int32_t result = connection.Open(addressText)) return result;
    return CheckServerVersion(connection);
}

std::int32_t CheckServerVersion(Connection& connection) {
    std::int32_t word = 0;
    VersionRecord server = {};
    const std::int32_t queried = QueryServerVersion(connection, &word, &server);
    VersionRecord own = {};
    // Judged before the query's result: without a version of its own the library reports a
    // mismatch, even if the query failed too.
    if (!ReadModuleVersion(&own)) return ResultVersionMismatch;
    if (queried != ResultOk) return queried;
    const bool same = server.major == own.major && server.minor == own.minor && server.build == own.build;
    return same ? ResultOk : ResultVersionMismatch;
}

std::int32_t QueryServerVersion(Connection& connection, std::int32_t* word, VersionRecord* version) {
    Message request = connection.NewMessage(Opcode::Version);
    Reply reply;
    // Only the record is kept, however long the reply says it is: a server
    // cannot make the connect set aside memory it never reads.
    if (std::int32_t result = connection.Exchange(request, reply, Connection::PayloadUse::Keep, kVersionReplySize)) {
        return result;
    }
    if (reply.header.status != ResultOk) return reply.header.status;
    // payloadSize counts the kept bytes, so a longer reply passes, cut to this size, and only a
    // shorter one fails here.
    if (reply.payloadSize < kVersionReplySize) return ResultBadLength;
    // The word takes the first 4 bytes; the record starts right behind it.
    std::memcpy(word, reply.payload, 4);
    std::memcpy(version, reply.payload + 4, sizeof *version);
    return ResultOk;
}

}  // namespace zr
