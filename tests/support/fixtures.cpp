#include "fixtures.h"

#include <cstdio>
#include <cstdlib>

namespace zrtest {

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

ConnectedHandle::ConnectedHandle(StandInServer& server) : server_(server) {
    const int before = server.Connections();
    EXPECT_EQ(CreateDbHandler(&handle), 0);
    EXPECT_EQ(Connect(handle, server.Address().c_str()), 0);
    const std::vector<Bytes> handshakes = server.RequestsWithOpcode(105);
    if (!handshakes.empty()) session.clientId = DecodeHeader(handshakes.back()).clientId;
    std::memcpy(session.clientAddress, kServerClientAddress, sizeof kServerClientAddress);
    session.connectionId = kDefaultConnectionIdBase + before;
    server.Clear();
}

ConnectedHandle::~ConnectedHandle() {
    if (handle >= 0) FreeDbHandler(handle);
}

std::vector<Bytes> ConnectedHandle::Requests() const {
    std::vector<Bytes> requests;
    for (const Recorded& recorded : server_.Requests()) requests.push_back(recorded.bytes);
    return requests;
}

void EndFreshProcess() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace zrtest
