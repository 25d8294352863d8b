/*
 * Builds the byte strings, sessions and connected handles with which suites check what the library
 * sends. ConnectedHandle connects, has ServerSession read the client id out of the recorded
 * handshake, and then clears the record; Session::Request later rebuilds whole messages from that
 * session for ExpectRequests to compare. FreshProcessFailures serves child processes, turning
 * collected failures into an exit code.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>

namespace zrtest {

// The cast wraps at 256: Pattern(3, 0xFF) gives FF 00 01.
Bytes Pattern(std::size_t count, std::uint8_t first) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }

void ExpectLibraryVersion() {
    std::int32_t available = 0;
    VersionRecord version = {};
    ASSERT_EQ(GetVelaVersion(&available, 16, &version), 0);
    EXPECT_EQ(available, 1);
    EXPECT_EQ(version.major, 6);
    EXPECT_EQ(version.minor, 6);
    EXPECT_EQ(version.build, 6);
    EXPECT_EQ(version.revision, 430);
}

Bytes Session::Request(const Words& words, const Bytes& payload) const {
    Header header = {};
    // The length counts the 56 header bytes too, so a 6-byte payload gives 62. dataLength below
    // comes from the words and is not derived from the payload.
    header.length = static_cast<std::uint32_t>(56 + payload.size());
    header.opcode = words.opcode;
    std::memcpy(header.clientAddress, clientAddress, sizeof clientAddress);
    header.connectionId = connectionId;
    header.clientId = clientId;
    header.param1 = words.param1;
    header.param2 = words.param2;
    header.param3 = words.param3;
    header.dataLength = words.dataLength;
    return Encode(header, payload);
}

// Only the client id is read from the record; the address and the id base are the server's
// defaults, so a server set to other values will not match. Connection 2 gets id 7003. Without a
// recorded handshake the client id stays 0.
Session ServerSession(const StandInServer& server, int connection) {
    Session session;
    for (const Recorded& recorded : server.Requests()) {
        const Header header = DecodeHeader(recorded.bytes);
        if (recorded.connection == connection && header.opcode == 105) session.clientId = header.clientId;
    }
    std::memcpy(session.clientAddress, kServerClientAddress, sizeof kServerClientAddress);
    session.connectionId = kDefaultConnectionIdBase + connection;
    return session;
}

ConnectedHandle::ConnectedHandle(StandInServer& server) : server_(server) {
    // Connections are numbered from 0, so the count before Connect is the number the new one gets.
    const int before = server.Connections();
    EXPECT_EQ(CreateDbHandler(&handle), 0);
    EXPECT_EQ(Connect(handle, server.Address().c_str()), 0);
    session = ServerSession(server, before);
    // Must follow ServerSession, which needs the handshake still on record.
    server.Clear();
}

ConnectedHandle::~ConnectedHandle() {
    // A test that frees the handle itself can set it to -1 to prevent a second free here.
    if (handle >= 0) FreeDbHandler(handle);
}

std::vector<Bytes> ConnectedHandle::Requests() const {
    std::vector<Bytes> requests;
    for (const Recorded& recorded : server_.Requests()) requests.push_back(recorded.bytes);
    return requests;
}

ScriptedReply WithPayload(Bytes payload) {
    ScriptedReply reply;
    reply.payload = std::move(payload);
    return reply;
}

ScriptedReply Refused(std::int32_t status) {
    ScriptedReply reply;
    reply.status = status;
    reply.payload = Pattern(6, 0x90);
    return reply;
}

void ExpectRequests(StandInServer& server, const ConnectedHandle& connected, const std::vector<RequestCase>& cases) {
    for (const RequestCase& c : cases) {
        server.Clear();
        server.Script(c.words.opcode, c.reply);
        EXPECT_EQ(c.call(), c.result) << c.name;
        const std::vector<Bytes> requests = connected.Requests();
        // Clearing before each case makes this count cover one call alone. A failed ASSERT leaves
        // the function, which protects requests[0] and skips the remaining cases.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0], connected.session.Request(c.words, c.payload)) << c.name;
    }
}

Bytes BlockBytes(const void* block, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    return Bytes(bytes, bytes + size);
}

std::string ProgramFileName(const char* suite) {
#ifdef _WIN32
    return std::string(suite) + "_tests.exe";
#else
    return std::string(suite) + "_tests";
#endif
}

FreshProcessFailures::FreshProcessFailures()
    : reporter_(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results_) {}

void FreshProcessFailures::End() {
    int failures = 0;
    for (int i = 0; i < results_.size(); ++i) {
        const ::testing::TestPartResult& result = results_.GetTestPartResult(i);
        if (!result.failed()) continue;
        ++failures;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                     result.message());
    }
    // _Exit runs no destructors or exit handlers and need not flush the streams, so both are
    // flushed by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(failures ? 1 : 0);
}

}  // namespace zrtest
