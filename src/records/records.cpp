/*
 * Opens databases and provides the shared ways of sending and fetching records. Opening by number
 * looks up the name in a fixed table and then takes the same path as opening by name. Record calls
 * either use the caller's buffer for both the request and the answer, or send only a length and
 * receive a new block. The connection does the exchange and supplies the status returned.
 */
#include "records/records.h"

#include "base/result.h"
#include "transport/connection.h"

namespace zr::records {

namespace {

// The names of the databases that OpenDb opens by number.
constexpr const char* kDatabaseNames[kDatabaseCount] = {
    "db00", "db01", "db02", "db03", "db04", "db05", "db06", "db07", "db08", "db09", "db10", "db11", "db12",
    "db13", "db14", "db15", "db16", "db17", "db18", "db19", "db20", "db21", "db22", "db23", "db24",
};

// OpenDb's third word: the same as OpenDbEx sends.
constexpr std::int32_t kOpenDefault = 1;

}  // namespace

const char* DatabaseName(std::int32_t dbNumber) {
    // The range test keeps a negative or too large number from indexing outside the table; such a
    // number gives null.
    return dbNumber >= 0 && dbNumber < kDatabaseCount ? kDatabaseNames[dbNumber] : nullptr;
}

std::int32_t OpenDb(Connection& connection, std::int32_t dbNumber) {
    const char* name = DatabaseName(dbNumber);
    // An unknown number ends here, before anything is sent.
    return name ? OpenDbExA(connection, dbNumber, name, kOpenDefault) : ResultBadArgument;
}

std::int32_t OpenDbExA(Connection& connection, std::int32_t dbNumber, const char* dbName, std::int32_t p3) {
    return StatusOfTexts(connection, Opcode::OpenDbExA, {dbNumber, 0, p3}, {dbName});
}

std::int32_t CopyBack(Connection& connection, Message& request, std::int32_t recordLength, void** record) {
    request.RequireOut(record);
    // record points to the caller's buffer pointer. The buffer is sent as payload and then handed
    // over again as the place for the answer, so its old contents are not kept.
    void* buffer = record ? *record : nullptr;
    request.AttachPayload(buffer, recordLength);
    // A negative length counts as no room. Cast directly, -1 would become 4294967295 and claim a
    // huge buffer.
    const auto capacity = static_cast<std::uint32_t>(recordLength < 0 ? 0 : recordLength);
    return connection.CallerBuffer(request, buffer, capacity);
}

std::int32_t WriteFind(Connection& connection, Opcode opcode, std::int32_t p1, std::int32_t p2,
                       std::int32_t recordLength, void** record) {
    Message request = connection.NewMessage(opcode, {p1, p2});
    return CopyBack(connection, request, recordLength, record);
}

std::int32_t Walk(Connection& connection, Opcode opcode, std::int32_t p1, std::int32_t p2, std::int32_t recordLength,
                  void** record) {
    Message request = connection.NewMessage(opcode, {p1, p2});
    // The length goes in the header without any payload, and record receives a new block instead
    // of supplying a buffer.
    request.header.dataLength = recordLength;
    return connection.NewBlock(request, record);
}

}  // namespace zr::records
