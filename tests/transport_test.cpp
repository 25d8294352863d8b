// The request/reply path: framing, chunked sends, gathered receives, the
// result forms and their bounds.
#include <gtest/gtest.h>

#include <numeric>

#include "fixtures.h"
#include "frame/handler_table.h"
#include "base/memory.h"
#include "scripted_sockets.h"
#include "transport/connection.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

constexpr std::int32_t kFind = 44;
constexpr std::int32_t kCreate = 45;
constexpr std::int32_t kRemove = 46;
constexpr std::int32_t kProbe = 200;  // an opcode of no entry point

// The fixture opens no handle by itself: a test first chooses its buffer sizes and then calls
// Connect, or leaves Connect out and works on connections of its own.
class Exchange : public ::testing::Test {
protected:
    // Goes past the exported functions to the connection object in the handle's table slot. Valid
    // only after Connect, since connected is null until then.
    zr::Connection& TheConnection() { return *zr::Process().table[connected->handle].connection; }

    // The traces are emptied after the handle is open, so the handshake's own socket calls do not
    // show up in the lists a test compares.
    void Connect() {
        connected = std::make_unique<ConnectedHandle>(server);
        sockets.sends.clear();
        sockets.sent.clear();
        sockets.receives.clear();
    }

    // The handle still exchanges in step: a status-only call gets its answer.
    void ExpectInStep() {
        // Bytes left over from an earlier reply would be read in place of this one, and 1234 would
        // not come back.
        ScriptedReply reply;
        reply.status = 1234;
        server.Script(kRemove, reply);
        EXPECT_EQ(DelBlobEx(connected->handle, 1, 2), 1234);
    }

    // Destruction runs in reverse order: the handle goes while its server still stands, and the
    // scripted sockets go last.
    ScriptedSockets sockets;
    StandInServer server;
    std::unique_ptr<ConnectedHandle> connected;
};

// The 56-byte header and the payload are sent as one run of bytes, cut at the buffer size without
// regard to where the header ends.
TEST_F(Exchange, RequestsGoOutInChunksOfTheSendBufferSize) {
    constexpr std::size_t kBuffer = 1000;
    sockets.sendBufferSize = kBuffer;
    Connect();
    struct Case {
        std::size_t payload;
        std::vector<std::size_t> calls;
    };
    // The payload sizes lie around the chunk edges. A payload of 945 makes 1001 bytes with the
    // header, so calls of 1000 and 1 are expected; 1949 makes 2005, so 1000, 1000 and 5. An exact
    // multiple must not be followed by an empty send.
    const Case cases[] = {
        {0, {56}},
        {kBuffer - 56, {kBuffer}},
        {kBuffer - 55, {kBuffer, 1}},
        {2 * kBuffer - 56, {kBuffer, kBuffer}},
        {2 * kBuffer - 51, {kBuffer, kBuffer, 5}},
    };
    for (const Case& c : cases) {
        const Bytes data = Pattern(c.payload, 9);
        sockets.sends.clear();
        server.Clear();
        std::int32_t p3 = -1;
        ASSERT_EQ(NewBlobEx(connected->handle, 21, &p3, static_cast<std::int32_t>(data.size()), data.data()), 0);
        EXPECT_EQ(sockets.sends, c.calls) << c.payload;
        // The server records requests on its own time, so the test waits for the request before it
        // reads the list.
        ASSERT_TRUE(server.WaitForRequests(1));
        EXPECT_EQ(connected->Requests().front(),
                  connected->session.Request({kCreate, 21, 0, 0, static_cast<std::int32_t>(c.payload)}, data));
    }
}

TEST_F(Exchange, ShortSendsGoOnFromTheFirstByteNotTaken) {
    sockets.sendBufferSize = 300;
    Connect();
    // With 10 bytes taken per call the header alone needs six sends, so the position must carry
    // over from header to payload. The whole 1056 bytes need at least 106 calls.
    sockets.sendCap = 10;  // less than a header
    const Bytes data = Pattern(1000, 3);
    std::int32_t p3 = -1;
    ASSERT_EQ(NewBlobEx(connected->handle, 5, &p3, 1000, data.data()), 0);
    // What is offered stays within the buffer size of 300 even when a retry has more than that
    // left to send.
    for (std::size_t offered : sockets.sends) EXPECT_LE(offered, 300u);
    // The taken bytes add up to 56 + 1000: nothing is skipped and nothing sent twice. The
    // comparison below then proves their order.
    EXPECT_EQ(std::accumulate(sockets.sent.begin(), sockets.sent.end(), std::size_t{0}), 1056u);
    EXPECT_EQ(connected->Requests().front(), connected->session.Request({kCreate, 5, 0, 0, 1000}, data));
}

// Header and payload are asked for together, not in two steps: 56 + 1000 bytes arrive in a single
// receive.
TEST_F(Exchange, AReplyThatFitsTakesOneReceive) {
    Connect();
    ScriptedReply reply;
    reply.payload = Pattern(1000);
    server.Script(kFind, reply);
    std::uint32_t count = 0;
    void* block = nullptr;
    ASSERT_EQ(FindBlobEx(connected->handle, 1, 2, &count, &block), 0);
    EXPECT_EQ(sockets.receives, std::vector<std::size_t>{1056});
    FreePtr(block);
}

TEST_F(Exchange, RepliesInPiecesAreGathered) {
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;
        std::size_t receiveCap;
    };
    // The cuts split the reply inside the header, right after it and inside the payload. In the
    // last case a receive yields at most 7 bytes, so the header alone takes eight and the 5056
    // bytes at least 723.
    const Case cases[] = {
        {"header in three pieces", {10, 40}, 0},
        {"header and payload apart", {56}, 0},
        {"payload in pieces", {56, 100, 3000}, 0},
        {"every receive short", {}, 7},
    };
    Connect();
    for (const Case& c : cases) {
        sockets.receiveCap = c.receiveCap;
        ScriptedReply reply;
        reply.payload = Pattern(5000, 1);
        reply.cuts = c.cuts;
        server.Script(kFind, reply);
        std::uint32_t count = 0;
        void* block = nullptr;
        ASSERT_EQ(FindBlobEx(connected->handle, 1, 2, &count, &block), 0) << c.name;
        ASSERT_EQ(count, 5000u) << c.name;
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + count),
                  reply.payload)
            << c.name;
        FreePtr(block);
    }
    sockets.receiveCap = 0;
    ExpectInStep();
}

// The result tells how far the reply got: nothing at all is ResultNotConnected, a part of the
// header is ResultBadLength, and a whole header with an incomplete payload is ResultPeerClosed.
TEST_F(Exchange, TransportFailuresLeaveOutArgumentsUntouched) {
    struct Case {
        const char* name;
        std::optional<std::size_t> closeAfterBytes;
        bool noReply;
        std::int32_t result;
    };
    // The edges are 55 and 56 bytes, on either side of a complete header. At 156 bytes the header
    // and 100 of the 500 payload bytes have arrived.
    const Case cases[] = {
        {"closed before any byte", std::nullopt, true, ResultNotConnected},
        {"closed after 1 header byte", 1, false, ResultBadLength},
        {"closed after 40 header bytes", 40, false, ResultBadLength},
        {"closed after 55 header bytes", 55, false, ResultBadLength},
        {"closed after the header", 56, false, ResultPeerClosed},
        {"closed in the payload", 156, false, ResultPeerClosed},
    };
    for (const Case& c : cases) {
        // A closed connection cannot serve the next case, so each one gets a server and a handle
        // of its own.
        StandInServer own;
        ConnectedHandle handle(own);
        ScriptedReply reply;
        reply.payload = Pattern(500);
        reply.closeAfterBytes = c.closeAfterBytes;
        reply.noReply = c.noReply;
        own.Script(kFind, reply);
        std::uint32_t count = 77;
        // The address of count serves as a recognisable non-null value, so that even a write of
        // null to block would be noticed.
        void* block = &count;
        EXPECT_EQ(FindBlobEx(handle.handle, 1, 2, &count, &block), c.result) << c.name;
        EXPECT_EQ(count, 77u) << c.name;
        EXPECT_EQ(block, &count) << c.name;
    }
}

TEST_F(Exchange, FailedSocketCallsGiveTheirErrorAndLeaveOutArgumentsUntouched) {
    struct Case {
        const char* name;
        std::int32_t sendError, receiveError;
        std::size_t receivesBeforeError;
        std::int32_t result;
    };
    // A socket error code comes back as -(10000 + code): 10054 gives -20054 and 10060 gives
    // -20060. A send that takes nothing has no code of its own and counts as not connected.
    const Case cases[] = {
        {"send takes nothing", -1, 0, 0, ResultNotConnected},
        {"send fails", 10054, 0, 0, -20054},
        {"first receive fails", 0, 10060, 0, -20060},
        {"payload receive fails", 0, 10054, 1, -20054},
    };
    for (const Case& c : cases) {
        // A connection of its own: after a failure it is left as it is, out
        // of step, and its server goes first so that the goodbye ends at once.
        auto own = std::make_unique<StandInServer>();
        ConnectedHandle handle(*own);
        ScriptedReply reply;
        reply.payload = Pattern(500);
        // The cut after the header makes the payload need a second receive, which is the one that
        // fails when receivesBeforeError is 1.
        reply.cuts = {56};
        own->Script(kFind, reply);
        sockets.receives.clear();
        // Set only now, after the handle is open, since the handshake would otherwise meet the
        // error first.
        sockets.sendError = c.sendError;
        sockets.receiveError = c.receiveError;
        sockets.receivesBeforeError = c.receivesBeforeError;
        std::uint32_t count = 77;
        void* block = &count;
        EXPECT_EQ(FindBlobEx(handle.handle, 1, 2, &count, &block), c.result) << c.name;
        EXPECT_EQ(count, 77u) << c.name;
        EXPECT_EQ(block, &count) << c.name;
        sockets.sendError = sockets.receiveError = 0;
        own.reset();
    }
}

// A length that makes no sense is refused, but what the server sent for it is still taken off the
// socket, which ExpectInStep proves after each case.
TEST_F(Exchange, MalformedRepliesGiveBadLengthAndKeepTheHandleInStep) {
    Connect();
    Header shortHeader = {};
    shortHeader.length = 40;  // less than a header
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    // The bad values sit just past the limits: dataLength 9 with 8 payload bytes, and 3001 with
    // 3000. The last case also splits the payload, so the check must hold when the reply does not
    // arrive at once.
    std::vector<Case> cases;
    cases.push_back({"length below 56", {}});
    cases.back().reply.raw = Encode(shortHeader, {});
    cases.push_back({"negative dataLength", {}});
    cases.back().reply.payload = Pattern(8);
    cases.back().reply.dataLength = -1;
    cases.push_back({"dataLength beyond the payload", {}});
    cases.back().reply.payload = Pattern(8);
    cases.back().reply.dataLength = 9;
    cases.push_back({"dataLength beyond a payload in pieces", {}});
    cases.back().reply.payload = Pattern(3000);
    cases.back().reply.dataLength = 3001;
    cases.back().reply.cuts = {56, 1000};

    for (Case& c : cases) {
        server.Script(kFind, c.reply);
        std::uint32_t count = 77;
        void* block = &count;
        EXPECT_EQ(FindBlobEx(connected->handle, 1, 2, &count, &block), ResultBadLength) << c.name;
        EXPECT_EQ(count, 77u) << c.name;
        EXPECT_EQ(block, &count) << c.name;
        ExpectInStep();
    }
}

TEST_F(Exchange, BytesBeyondAReplyAreDropped) {
    Connect();
    Header header = {};
    // The header counts itself in length: 56 + 4 payload bytes. What follows byte 60 is therefore
    // not part of this reply.
    header.length = 60;
    header.opcode = kFind;
    header.dataLength = 4;
    Bytes raw = Encode(header, {1, 2, 3, 4});
    Bytes stray = connected->session.Request({kRemove});  // would pass for a reply
    // Reply and stray go out as one raw run. If the stray were kept for later, the next call would
    // read it as its own answer.
    raw.insert(raw.end(), stray.begin(), stray.end());
    ScriptedReply reply;
    reply.raw = raw;
    server.Script(kFind, reply);
    std::uint32_t count = 0;
    void* block = nullptr;
    ASSERT_EQ(FindBlobEx(connected->handle, 1, 2, &count, &block), 0);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + count),
              (Bytes{1, 2, 3, 4}));
    FreePtr(block);
    ExpectInStep();
}

// dataLength, not the payload's size, decides how much the caller gets. The other 3990 bytes must
// still be read, or the next call would start in the middle of them.
TEST_F(Exchange, ABlockTakesDataLengthBytesOfALongerPayload) {
    Connect();
    ScriptedReply reply;
    reply.payload = Pattern(4000);
    reply.dataLength = 10;
    // The first piece holds the header and 4 payload bytes, so the 10 bytes of the block have to
    // be joined from two pieces.
    reply.cuts = {60};
    server.Script(kFind, reply);
    std::uint32_t count = 0;
    void* block = nullptr;
    ASSERT_EQ(FindBlobEx(connected->handle, 1, 2, &count, &block), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + 10), Pattern(10));
    FreePtr(block);
    ExpectInStep();
}

TEST_F(Exchange, CallerBufferGetsDataLengthBytesOnSuccessOnly) {
    Connect();
    zr::Connection& connection = TheConnection();
    std::uint8_t buffer[16];
    // The fill byte shows where writing stopped: the refused call must leave buffer[0] alone, and
    // the 12-byte answer must leave buffer[12] alone though the buffer has 16.
    std::memset(buffer, 0xEE, sizeof buffer);

    ScriptedReply refused;
    refused.status = 99;
    refused.payload = Pattern(8);
    server.Script(kProbe, refused);
    zr::Message request = connection.NewMessage(kProbe);
    EXPECT_EQ(connection.CallerBuffer(request, buffer, sizeof buffer), 99);
    EXPECT_EQ(buffer[0], 0xEE);

    ScriptedReply answer;
    answer.payload = Pattern(12, 1);
    server.Script(kProbe, answer);
    // Queued a second time for the call with the null buffer, which must also leave the handle in
    // step.
    server.Script(kProbe, answer);
    request = connection.NewMessage(kProbe);
    EXPECT_EQ(connection.CallerBuffer(request, buffer, sizeof buffer), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 12), answer.payload);
    EXPECT_EQ(buffer[12], 0xEE);
    request = connection.NewMessage(kProbe);
    EXPECT_EQ(connection.CallerBuffer(request, nullptr, 16), ResultNoMemory);
    ExpectInStep();
}

TEST_F(Exchange, AReplyLargerThanTheReceiveBufferIsKeptWhole) {
    // The full reply of 1056 bytes is more than five times this size, so it cannot be held in the
    // receive buffer alone.
    sockets.receiveBufferSize = 200;
    Connect();
    zr::Connection& connection = TheConnection();
    ScriptedReply answer;
    answer.payload = Pattern(1000, 5);
    server.Script(kProbe, answer);
    zr::Message request = connection.NewMessage(kProbe);
    zr::Reply reply;
    ASSERT_EQ(connection.Split(request, reply), 0);
    ASSERT_EQ(reply.payloadSize, 1000u);
    EXPECT_EQ(Bytes(reply.payload, reply.payload + 1000), answer.payload);

    // Without memory for it, the reply is read to its end all the same.
    server.Script(kProbe, answer);
    request = connection.NewMessage(kProbe);
    zr::Reply unkept;
    // Makes the next allocation fail; 0 turns this off again before the handle is used further.
    zr::FailNthAllocation(1);
    EXPECT_EQ(connection.Split(request, unkept), ResultNoMemory);
    zr::FailNthAllocation(0);
    ExpectInStep();
}

// Unlike a transport failure, a failed allocation does write the out arguments: the caller learns
// the 300 bytes it missed and gets a null block.
TEST_F(Exchange, ABlockWithoutMemoryIsNullWithItsLength) {
    Connect();
    ScriptedReply answer;
    answer.payload = Pattern(300);
    server.Script(kFind, answer);
    std::uint32_t count = 0;
    void* block = &count;
    zr::FailNthAllocation(1);
    EXPECT_EQ(FindBlobEx(connected->handle, 1, 2, &count, &block), ResultNoMemory);
    zr::FailNthAllocation(0);
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(block, nullptr);
    ExpectInStep();
}

// The checks run in a fixed order, socket before arguments, and both before the first byte is
// sent. Negative sizes, a size without data and null out pointers all give ResultNoMemory.
TEST_F(Exchange, NothingIsSentWithoutASocketOrWithABadPayload) {
    Connect();
    std::int32_t idle = -1;
    ASSERT_EQ(CreateDbHandler(&idle), 0);
    std::int32_t p3 = 5;
    const Bytes data = Pattern(4);
    EXPECT_EQ(DelBlob(idle, 1), ResultNotConnected);
    EXPECT_EQ(NewBlob(idle, &p3, -1, nullptr), ResultNotConnected);  // the socket is tested first
    EXPECT_EQ(NewBlob(connected->handle, &p3, -1, data.data()), ResultNoMemory);
    EXPECT_EQ(NewBlob(connected->handle, &p3, 4, nullptr), ResultNoMemory);
    EXPECT_EQ(NewBlob(connected->handle, nullptr, 4, data.data()), ResultNoMemory);
    EXPECT_EQ(OpenBlob(connected->handle, 1, nullptr), ResultNoMemory);
    EXPECT_EQ(FindBlob(connected->handle, 1, nullptr, nullptr), ResultNoMemory);
    EXPECT_EQ(p3, 5);
    EXPECT_TRUE(sockets.sends.empty());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(FreeDbHandler(idle), ResultNotConnected);
}

TEST(ConnectionState, ANewConnectionHasItsTemplateAndTheNextClientId) {
    zr::Connection* first = zr::Connection::Create();
    zr::Connection* second = zr::Connection::Create();
    ASSERT_TRUE(first && second);
    const zr::MessageHeader& header = first->HeaderTemplate();
    EXPECT_EQ(header.length, 56u);
    EXPECT_EQ(header.opcode, -1);
    // The low 16 bits of the client id are those of the process id and the upper half counts
    // connections, so two in a row differ by 65536. The unsigned cast keeps the remainder right
    // for an id with its top bit set.
    EXPECT_EQ(static_cast<std::uint32_t>(header.clientId) % 65536u, TestProcessId() % 65536u);
    EXPECT_EQ(second->HeaderTemplate().clientId - header.clientId, 65536);
    // With the three checked fields set to zero, one comparison covers the rest of the header.
    zr::MessageHeader rest = header;
    rest.length = 0;
    rest.opcode = 0;
    rest.clientId = 0;
    const zr::MessageHeader zero = {};
    EXPECT_EQ(std::memcmp(&rest, &zero, sizeof rest), 0);
    EXPECT_FALSE(first->Connected());
    EXPECT_EQ(first->loginStatus, ResultBadHandle);
    zr::Connection::Destroy(first);
    zr::Connection::Destroy(second);
}

}  // namespace
