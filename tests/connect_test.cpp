// Connecting: address texts, the socket, the handshake and the version check.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "base/memory.h"
#include "scripted_sockets.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;
using zr::platform::Family;

// What Connect gives for a port where nothing listens. It equals -10000 minus Winsock's 10061,
// connection refused; the other socket and resolver results in these tests are built the same way.
constexpr std::int32_t kRefused = -20061;

// A port on which nothing listens: a server's, once it has gone.
std::uint16_t ClosedPort() {
    StandInServer gone;
    return gone.Port();
}

// A test starts with a created but unconnected handle. TearDown runs before the members are
// destroyed, so a connected handle is still freed while its server exists. The result of that free
// goes unchecked because some tests end connected and others do not.
class Connecting : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateDbHandler(&handle), 0); }
    void TearDown() override { FreeDbHandler(handle); }

    ScriptedSockets sockets;
    StandInServer server;
    std::int32_t handle = -1;
};

TEST_F(Connecting, AddressTextsChooseHostAndPort) {
    const std::string closed = std::to_string(ClosedPort());
    struct Case {
        std::string text;
        Family family;
        std::uint16_t port;
        std::uint8_t firstByte;
    };
    const Case cases[] = {
        {"127.0.0.1", Family::IPv4, 39421, 127},
        {"127.0.0.1:", Family::IPv4, 39421, 127},
        {"127.0.0.1:" + closed, Family::IPv4, static_cast<std::uint16_t>(std::stoi(closed)), 127},
        {"127.0.0.1:65535", Family::IPv4, 65535, 127},
        {"::1", Family::IPv6, 39421, 0},
        {"[::1]:" + closed, Family::IPv6, static_cast<std::uint16_t>(std::stoi(closed)), 0},
    };
    for (const Case& c : cases) {
        // A new handle per case, because a port given once stays with its handle and would replace
        // the default in a later case.
        std::int32_t fresh = -1;
        ASSERT_EQ(CreateDbHandler(&fresh), 0);
        sockets.connects.clear();
        const std::int32_t result = Connect(fresh, c.text.c_str());
        EXPECT_LT(result, -10000) << c.text;  // nothing listens there
        ASSERT_EQ(sockets.connects.size(), 1u) << c.text;
        EXPECT_EQ(sockets.connects[0].family, c.family) << c.text;
        EXPECT_EQ(sockets.connects[0].port, c.port) << c.text;
        EXPECT_EQ(sockets.connects[0].address[0], c.firstByte) << c.text;
        EXPECT_EQ(FreeDbHandler(fresh), ResultNotConnected);
    }
}

TEST_F(Connecting, APortGivenOnceStaysForTextsWithout) {
    const std::uint16_t closed = ClosedPort();
    EXPECT_EQ(Connect(handle, ("127.0.0.1:" + std::to_string(closed)).c_str()), kRefused);
    EXPECT_EQ(Connect(handle, "127.0.0.1"), kRefused);
    EXPECT_EQ(Connect(handle, "127.0.0.1:"), kRefused);
    ASSERT_EQ(sockets.connects.size(), 3u);
    // The second and third texts name no port. Had the handle forgotten the first one, they would
    // show 39421 here.
    for (const auto& endpoint : sockets.connects) EXPECT_EQ(endpoint.port, closed);
}

TEST_F(Connecting, TextsThatCannotBeSplitAreRefusedBeforeAnySocket) {
    // An empty host too: a resolver would take it for this machine.
    for (const char* text : {"dbhost:50x0", "dbhost:65536", "127.0.0.1:-1", "127.0.0.1:99999999999", "a: 1", "", ":",
                             ":39421", "[]:39421", "[]"}) {
        // The port must be plain digits up to 65535, so 65536, a sign, a space and a stray letter
        // are refused alike. The count of opens below shows that the refusal comes before a socket
        // is made.
        EXPECT_EQ(Connect(handle, text), ResultBadAddress) << text;
    }
    EXPECT_EQ(Connect(handle, nullptr), ResultBadAddress);
    EXPECT_EQ(sockets.opens, 0);
}

TEST_F(Connecting, NamesThatDoNotResolveGiveTheResolversError) {
    // The top-level name "invalid" is reserved and does not resolve. The result is -10000 minus
    // 11001, Winsock's host not found.
    EXPECT_EQ(Connect(handle, "no-such-host.invalid:5000"), -21001);
    // Brackets around anything but an IPv6 address stay in the host text.
    EXPECT_EQ(Connect(handle, "[dbhost]:5000"), -21001);
    EXPECT_EQ(sockets.opens, 0);
}

TEST_F(Connecting, HandshakeAndVersionQueryCarryTheRightWords) {
    ASSERT_EQ(Connect(handle, server.Address().c_str()), 0);
    const std::vector<Bytes> requests = [&] {
        std::vector<Bytes> all;
        for (const Recorded& r : server.Requests()) all.push_back(r.bytes);
        return all;
    }();
    ASSERT_EQ(requests.size(), 2u);
    const Header handshake = DecodeHeader(requests[0]);
    // The expected bytes are rebuilt from a Session and compared whole. The client id differs from
    // run to run, so it is taken from the recorded handshake; the other fields are fixed here.
    Session before;
    before.clientId = handshake.clientId;
    before.clientAddress[0] = 127;  // LOCALHOST in the server's family
    before.clientAddress[3] = 1;
    EXPECT_EQ(requests[0], before.Request({105}));

    // After the handshake the header carries the address and connection id that the server
    // assigned. The version query, opcode 83, must already use them, and so must the later
    // DelBlobEx.
    Session after;
    after.clientId = handshake.clientId;
    std::memcpy(after.clientAddress, kServerClientAddress, 16);
    after.connectionId = kDefaultConnectionIdBase;
    EXPECT_EQ(requests[1], after.Request({83}));

    server.Clear();
    EXPECT_EQ(DelBlobEx(handle, 1, 2), 0);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(server.Requests()[0].bytes, after.Request({46, 1, 0, 2}));
}

TEST_F(Connecting, AConnectedHandleIgnoresFurtherTexts) {
    ASSERT_EQ(Connect(handle, server.Address().c_str()), 0);
    server.Clear();
    // This text would give ResultBadAddress on an unconnected handle. The 0 shows that a connected
    // handle returns before it looks at the text.
    EXPECT_EQ(Connect(handle, "nonsense:x"), 0);
    EXPECT_EQ(Connect(handle, nullptr), 0);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(sockets.opens, 1);
}

TEST_F(Connecting, ServerVersionMustMatchUpToTheBuild) {
    struct Case {
        std::int32_t major, minor, build, revision;
        std::int32_t result;
    };
    // Major, minor and build must equal 6, 6, 6. The revision is not compared: 430 and 1 both
    // pass.
    const Case cases[] = {
        {6, 6, 6, 430, 0}, {6, 6, 6, 1, 0}, {6, 6, 7, 430, ResultVersionMismatch},
        {6, 5, 6, 430, ResultVersionMismatch}, {7, 6, 6, 430, ResultVersionMismatch},
    };
    for (const Case& c : cases) {
        StandInServer own;
        own.SetVersion(c.major, c.minor, c.build, c.revision);
        std::int32_t fresh = -1;
        ASSERT_EQ(CreateDbHandler(&fresh), 0);
        EXPECT_EQ(Connect(fresh, own.Address().c_str()), c.result) << c.build;
        // The handshake went through: the handle counts as connected.
        EXPECT_EQ(Connect(fresh, own.Address().c_str()), 0);
        // Two requests, the handshake and the version query, even after two Connect calls: the
        // second one sent nothing.
        EXPECT_EQ(own.Requests().size(), 2u);
        EXPECT_EQ(FreeDbHandler(fresh), 0);
    }
}

TEST_F(Connecting, VersionRepliesThatAreRefusedOrShortFail) {
    ScriptedReply refused;
    refused.status = 321;
    server.Script(83, refused);
    EXPECT_EQ(Connect(handle, server.Address().c_str()), 321);

    // A second handle is needed: the first counts as connected after its handshake, so another
    // Connect on it would return 0 without asking for the version.
    std::int32_t other = -1;
    ASSERT_EQ(CreateDbHandler(&other), 0);
    ScriptedReply shortReply;
    // One byte short of the 20 that the version record takes.
    shortReply.payload = Pattern(19);
    server.Script(83, shortReply);
    EXPECT_EQ(Connect(other, server.Address().c_str()), ResultBadLength);
    EXPECT_EQ(FreeDbHandler(other), 0);
}

TEST_F(Connecting, AVersionReplyIsKeptNoLongerThanTheRecordItHolds) {
    // The reply announces far more than the 20 bytes the query reads: those
    // are kept, the rest is read and dropped, and the next reply is in step.
    const std::int32_t record[5] = {0, 6, 6, 6, 430};
    Bytes payload(2u << 20, 0x5A);
    std::memcpy(payload.data(), record, sizeof record);
    ScriptedReply large;
    large.payload = payload;
    server.Script(83, large);
    sockets.receiveBufferSize = 64;  // nothing of the payload fits beside the header
    // Drops a block kept from earlier work, so that KeptBytes below speaks for this Connect alone.
    zr::GiveBackKeptBlock();
    EXPECT_EQ(Connect(handle, server.Address().c_str()), 0);
    EXPECT_EQ(zr::KeptBytes(), 0u);  // no block of the announced size was made
    EXPECT_EQ(DelBlob(handle, 1), 0);
}

TEST_F(Connecting, AFailureBeforeTheHandshakeLeavesTheHandleToTryAgain) {
    EXPECT_EQ(Connect(handle, ("127.0.0.1:" + std::to_string(ClosedPort())).c_str()), kRefused);
    EXPECT_EQ(sockets.closes, 1);
    EXPECT_EQ(DelBlob(handle, 1), ResultNotConnected);

    ScriptedReply silent;
    silent.noReply = true;
    // A scripted reply is used up by one request: the last Connect below sends 105 again and gets
    // the usual answer.
    server.Script(105, silent);
    EXPECT_EQ(Connect(handle, server.Address().c_str()), ResultNotConnected);
    EXPECT_EQ(sockets.closes, 2);

    sockets.failOpen = true;
    EXPECT_EQ(Connect(handle, server.Address().c_str()), -20024);
    sockets.failOpen = false;

    EXPECT_EQ(Connect(handle, server.Address().c_str()), 0);
    EXPECT_EQ(DelBlob(handle, 1), 0);
}

TEST_F(Connecting, EveryFailedAllocationGivesNoMemoryAndReleasesTheSocket) {
    int failures = 0;
    std::int32_t result = ResultNoMemory;
    // Fails the first allocation, then the second, and so on until Connect no longer reports
    // ResultNoMemory. The handle can be reused because a Connect that fails this way leaves it
    // unconnected; equal counts of opens and closes show that no socket is left over.
    for (int nth = 1; result == ResultNoMemory; ++nth) {
        zr::FailNthAllocation(nth);
        result = Connect(handle, server.Address().c_str());
        zr::FailNthAllocation(0);
        if (result != ResultNoMemory) break;
        ++failures;
        EXPECT_EQ(sockets.opens, sockets.closes) << "allocation " << nth;
    }
    EXPECT_GE(failures, 2);  // the host text and the receive buffer
    // Past the handshake, memory is only wanted to read the library's own
    // version, and without it the versions cannot be compared.
    EXPECT_TRUE(result == 0 || result == ResultVersionMismatch) << result;
    EXPECT_EQ(DelBlob(handle, 1), 0);
}

}  // namespace
