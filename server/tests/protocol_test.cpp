// The connection itself: handshake and version, logins, what is refused
// before a login, framing limits, and clients that misbehave.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <set>

#include "wire_client.h"

namespace zrtest {
namespace {

// Tests that get their server here may meet what an earlier one left on it, so each names its own
// database or counter, such as "malformed", "oversized" or "pipelined".
ServerProcess& Shared() { return SharedServer("protocol"); }

// Builds the header a reply must match byte for byte. Fields not set here stay zero, so a stray
// status or parameter in the reply fails the comparison too. The client id holds 289 in its upper
// 16 bits and 4242 in its lower. The data length is what follows the header: a length of 76 gives
// 20, one of 56 gives 0.
MessageHeader ExpectedHeader(std::int32_t opcode, std::uint32_t length, std::int32_t connectionId) {
    MessageHeader h{};
    h.length = length;
    h.opcode = opcode;
    h.clientAddress[0] = 127;
    h.clientAddress[3] = 1;
    h.connectionId = connectionId;
    h.clientId = 289 * 65536 + 4242;
    h.dataLength = static_cast<std::int32_t>(length - sizeof h);
    return h;
}

// Serves both the expected replies and the deliberately bad request of the garbage test, so the
// header's length has to go out as the caller set it.
Bytes Raw(const MessageHeader& h, const Bytes& payload = {}) { return Client::RequestWith(h, payload); }

TEST(Protocol, HandshakeAndVersionAnswerInTheirExactForm) {
    Client a(Shared().Port());
    Client b(Shared().Port());
    const Reply hello = a.Call(Op(Opcode::Handshake));
    const std::int32_t id = hello.header.connectionId;
    EXPECT_GT(id, 0);
    // The id cannot be known beforehand and is taken from the reply itself; everything else is
    // fixed. The opcodes are written as the numbers 105 and 83, so renumbering the enum would fail
    // here.
    EXPECT_EQ(hello.raw, Raw(ExpectedHeader(105, 56, id)));
    EXPECT_NE(b.Call(Op(Opcode::Handshake)).header.connectionId, id) << "each connection has its own id";

    const Reply version = a.Call(Op(Opcode::Version));
    // The 76 bytes are the 56 of the header and five 4-byte integers.
    EXPECT_EQ(version.raw, Raw(ExpectedHeader(83, 76, id), I32(0) + I32(6) + I32(6) + I32(6) + I32(430)));
}

// Each text must fit its field with its closing zero, since strcpy checks no length. The zeroed
// block supplies the bytes after it.
UserParams Block(const char* user, const char* password) {
    UserParams p{};
    p.size = sizeof p;
    p.version = 4;
    std::strcpy(p.login1, user);
    std::strcpy(p.login2, "app");
    std::strcpy(p.login3, password);
    std::strcpy(p.login4, "group");
    return p;
}

// A smaller size cuts the block short, as the "short block" case does with 250 bytes. A size above
// sizeof(UserParams) would read past the block.
Bytes BlockBytes(const UserParams& p, std::size_t size = sizeof(UserParams)) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&p);
    return Bytes(raw, raw + size);
}

TEST(Protocol, LoginsSucceedOnlyWithTheRightPassword) {
    struct Case {
        const char* what;
        std::int32_t opcode;
        Bytes payload;
        std::int32_t status;
    };
    // Filling the whole field leaves no closing zero in it. The other fields stay valid, so a
    // refusal can only come from this one.
    UserParams unterminated = Block("admin", kPassword);
    std::memset(unterminated.login1, 'a', sizeof unterminated.login1);
    // A wrong password and an unknown user share one status, so the reply does not tell which
    // names exist. A payload of the wrong form gets ServerMalformed instead.
    const Case cases[] = {
        {"string login", Op(Opcode::StringLogin), Texts({"admin", "app", kPassword, "grp"}), 0},
        {"wrong password", Op(Opcode::StringLogin), Texts({"admin", "app", "nope", "grp"}), ServerLoginFailed},
        {"no such user", Op(Opcode::StringLogin), Texts({"nobody", "app", kPassword, "grp"}), ServerLoginFailed},
        {"three texts", Op(Opcode::StringLogin), Texts({"admin", "app", kPassword}), ServerMalformed},
        {"block login", Op(Opcode::BlockLogin), BlockBytes(Block("admin", kPassword)), 0},
        {"block, wrong password", Op(Opcode::BlockLogin), BlockBytes(Block("admin", "nope")), ServerLoginFailed},
        {"short block", Op(Opcode::BlockLogin), BlockBytes(Block("admin", kPassword), 250), ServerMalformed},
        {"unterminated field", Op(Opcode::BlockLogin), BlockBytes(unterminated), ServerMalformed},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh connection; otherwise a login from an earlier case could answer
        // for this one.
        Client client(Shared().Port());
        EXPECT_EQ(client.Call(c.opcode, c.payload).header.status, c.status) << c.what;
        // GetMaxuser tells whether the connection is logged in: it is refused without a login, and
        // with one it returns its figure, 1024, in the status field, so success is not 0 here.
        const std::int32_t after = client.Call(Op(Opcode::GetMaxuser)).header.status;
        EXPECT_EQ(after, c.status == 0 ? 1024 : ServerNotLoggedIn) << c.what << ": logged in afterwards?";
    }
}

TEST(Protocol, AFailedLoginLogsTheConnectionOut) {
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    EXPECT_EQ(c.Call(Op(Opcode::StringLogin), Texts({"admin", "", "nope", ""})).header.status, ServerLoginFailed);
    // If the first login still held, this status would be 1024.
    EXPECT_EQ(c.Call(Op(Opcode::GetMaxuser)).header.status, ServerNotLoggedIn);
}

TEST(Protocol, OnlyTheConnectionRequestsWorkBeforeALogin) {
    Client c(Shared().Port());
    StatusRecord record{};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
    EXPECT_EQ(c.Call(Op(Opcode::Version)).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::SetUserInfo), Bytes(raw, raw + sizeof record)).header.status, 0);
    EXPECT_EQ(c.Call(Op(Opcode::GetServerTime)).header.status, 0);
    // The login is checked before the payload is looked at: once logged in, FindRec answers such a
    // short payload with ServerMalformed, but here it must say ServerNotLoggedIn.
    for (Opcode o : {Opcode::FindRec, Opcode::OpenDbExA, Opcode::GetStatuses, Opcode::SqlOperation, Opcode::KillUser,
                     Opcode::NewBlobEx, Opcode::GetUserInfo, Opcode::SetServerParam}) {
        EXPECT_EQ(c.Call(Op(o), B("payload")).header.status, ServerNotLoggedIn) << zr::wire::OpcodeName(Op(o));
    }
    // A large payload is read and dropped, not stored: the connection goes on.
    EXPECT_EQ(c.Call(Op(Opcode::NewBlobEx), Bytes(3 << 20, 7), 13).header.status, ServerNotLoggedIn);
    // An answer here shows that all 3 MiB were consumed. Bytes left over would be read as the next
    // header and break the framing.
    EXPECT_EQ(c.Call(Op(Opcode::Version)).header.status, 0);
}

TEST(Protocol, UnknownOpcodesAreAnsweredAndTheConnectionGoesOn) {
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    // Values between, below and above the known opcodes, with a payload that has to be skipped for
    // the next request to be framed.
    for (std::int32_t opcode : {0, 13, 57, 100, 119, 9999, -1}) {
        const Reply r = c.Call(opcode, B("whatever"));
        EXPECT_EQ(r.header.status, ServerUnknownOpcode) << opcode;
        EXPECT_EQ(r.header.opcode, opcode);
        EXPECT_TRUE(r.payload.empty());
    }
    EXPECT_EQ(c.Call(Op(Opcode::Version)).header.status, 0);
}

TEST(Protocol, MalformedRequestsGetServerMalformedAndChangeNothing) {
    Db d(Shared().Port(), "malformed");
    Client& c = d.c;
    struct Case {
        Opcode opcode;
        Bytes payload;
        std::int32_t p1, p2;
    };
    // The rows break the form in different ways: a text without its closing zero, an empty name,
    // one text too many, a payload of the wrong size.
    const Case cases[] = {
        {Opcode::OpenDbExA, B("no-terminator"), 1, 0},
        {Opcode::OpenDbExA, Texts({""}), 1, 0},
        {Opcode::SetUserInfo, Bytes(376, 0), 0, 0},
        {Opcode::KillUser, Bytes(3, 0), 0, 0},
        {Opcode::GetNextId, Texts({std::string(31, 'n')}), 0, 0},
        {Opcode::GetNextId, Texts({"a", "b"}), 0, 0},
        {Opcode::BeginTransaction, B("no terminator"), 0, 0},
        {Opcode::AddParent, Bytes(27, 0), 0, 0},
        {Opcode::DefineKey, {}, 0, 0},
        {Opcode::NewRec, B("short"), 0, 0},
        {Opcode::FindRec, B("short"), 0, 0},
        {Opcode::GetConditionedCount, B("odd"), 0, 0},
        {Opcode::SetOpenMode, Bytes(66, 0), 0, 0},
        {Opcode::CallExtFnc, B("text"), 0, 0},
        {Opcode::EndTransaction, {}, 0, 0},  // no transaction: its own status, checked below
    };
    for (const Case& k : cases) {
        // EndTransaction is well formed but finds nothing to end. It also shows that the refused
        // BeginTransaction before it opened no transaction, so it has to stay after that row.
        const std::int32_t want = k.opcode == Opcode::EndTransaction ? ServerNoTransaction : ServerMalformed;
        EXPECT_EQ(c.Call(Op(k.opcode), k.payload, k.p1, k.p2).header.status, want)
            << zr::wire::OpcodeName(Op(k.opcode));
    }
    // GetCount returns the number in param3 and keeps the status for success or failure.
    const Reply count = c.Call(Op(Opcode::GetCount), {}, 0);
    EXPECT_EQ(count.header.status, 0);
    EXPECT_EQ(count.header.param3, 0) << "nothing was stored";
    EXPECT_EQ(c.Call(Op(Opcode::Version)).header.status, 0);
}

TEST(Protocol, AnOversizedRecordIsDroppedAndTheConnectionGoesOn) {
    Db d(Shared().Port(), "oversized");
    // One byte over 16 MiB, 16,777,217 in all, is refused. The count has to be read before the
    // next record, which is taken at exactly 16,777,216 bytes and would make it 1.
    EXPECT_EQ(d.c.Call(Op(Opcode::NewRec), Bytes((16 << 20) + 1, 'x'), 0).header.status, ServerTooLarge);
    EXPECT_EQ(d.c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 0);
    EXPECT_EQ(d.c.Call(Op(Opcode::NewRec), Bytes(16 << 20, 'x'), 0).header.status, 0) << "the limit itself is fine";
}

TEST(Protocol, GarbageAndStalledClientsCostOnlyTheirOwnConnection) {
    Client garbage(Shared().Port());
    MessageHeader h{};
    h.length = 10;  // below a header: nothing after it can be framed
    garbage.Send(Raw(h));

    Client halfHeader(Shared().Port());
    halfHeader.Send(Bytes(20, 1));
    Client halfPayload(Shared().Port());
    ASSERT_EQ(halfPayload.Login("admin"), 0);
    // The header still announces the full payload while its last 500 bytes are held back, so the
    // server has to keep waiting for them.
    Bytes request = Client::Request(Op(Opcode::SqlOperation), Texts({std::string(1000, ' ')}));
    request.resize(request.size() - 500);
    halfPayload.Send(request);

    Db d(Shared().Port(), "bystander");
    for (int i = 0; i < 50; ++i) {
        // Pads the number to five digits, so that every key has eight characters: 7 gives
        // "key00007" and 42 gives "key00042", each followed by "data".
        Bytes record = B("key" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i)) + B("data");
        ASSERT_EQ(d.c.Call(Op(Opcode::NewRec), record, 0).header.status, 0);
    }
    EXPECT_EQ(d.c.Call(Op(Opcode::GetCount), {}, 0).header.param3, 50);
    EXPECT_TRUE(garbage.ClosedByServer());
    EXPECT_FALSE(halfHeader.ClosedByServer(100)) << "a slow client is waited for, not dropped";
    // The rest of the half-sent request arrives late and is answered.
    halfPayload.Send(Bytes(500, ' '));
    // The late bytes are all spaces, so the text's closing zero never arrives. Only the opcode is
    // checked: what matters is that the request was completed and answered.
    EXPECT_EQ(halfPayload.Receive().header.opcode, Op(Opcode::SqlOperation));
}

TEST(Protocol, PipelinedRequestsAreAnsweredInOrderOneEach) {
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    Bytes burst;
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        // Alternating two opcodes makes a swapped, lost or doubled reply show up as the wrong
        // opcode.
        burst = burst + (i % 2 ? Client::Request(Op(Opcode::GetNextId), Texts({"pipelined"}))
                               : Client::Request(Op(Opcode::Version), {}, i));
    }
    c.Send(burst);
    std::int32_t last = 0;
    for (int i = 0; i < kCount; ++i) {
        const Reply r = c.Receive();
        ASSERT_EQ(r.header.opcode, i % 2 ? Op(Opcode::GetNextId) : Op(Opcode::Version)) << i;
        if (i % 2) {
            // The counter shows that the requests were also carried out in order: the 100 replies
            // must bring 1 to 100. It has to start unused, so no other test on this server may
            // take the name "pipelined".
            EXPECT_EQ(r.header.param3, last + 1);
            last = r.header.param3;
        }
    }
    EXPECT_FALSE(c.ClosedByServer(100)) << "nothing unasked follows";
}

TEST(Protocol, AClientThatStopsSendingStillGetsEveryReply) {
    Client c(Shared().Port());
    ASSERT_EQ(c.Login("admin"), 0);
    const Bytes content(1 << 20, 'z');
    const std::int32_t blob = c.Call(Op(Opcode::NewBlobEx), content, 13).header.param3;
    // Far more reply bytes than the server keeps waiting for one client.
    constexpr int kCount = 24;
    Bytes burst;
    for (int i = 0; i < kCount; ++i) burst = burst + Client::Request(Op(Opcode::FindBlobEx), {}, 13, 0, blob);
    // All requests must be out before the shutdown, which ends only this side's sending. The
    // server may meet the end of input with replies still unsent, 24 of 1 MiB each, and must not
    // take it for a hang-up.
    c.Send(burst);
    ::shutdown(c.fd(), SHUT_WR);
    for (int i = 0; i < kCount; ++i) {
        const Reply r = c.Receive();
        ASSERT_EQ(r.header.status, 0) << i;
        ASSERT_EQ(r.payload.size(), content.size()) << i;
    }
    EXPECT_TRUE(c.ClosedByServer());
}

TEST(Protocol, GoodbyeIsAnsweredThenTheConnectionCloses) {
    Client c(Shared().Port());
    EXPECT_EQ(c.Call(Op(Opcode::Goodbye)).header.status, 0);
    EXPECT_TRUE(c.ClosedByServer());
}

TEST(Protocol, AThousandConnectionsAreServedAtOnce) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to its hard limit without privileges. The 1,000
    // sockets are open here at the same time, and the 1,100 asked for below leave room for other
    // files.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, 1100u) << "this machine allows too few open files";
    constexpr int kClients = 1000;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(Shared().Port()));
    // Sending on every connection before reading from any keeps all the requests pending together;
    // a Call for each would serve them one by one.
    for (auto& c : clients) c->Send(Client::Request(Op(Opcode::Handshake)));
    std::set<std::int32_t> ids;
    for (auto& c : clients) ids.insert(c->Receive().header.connectionId);
    // The set drops duplicates, so 1,000 entries mean that no two connections share an id.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
    for (auto& c : clients) c->Send(Client::Request(Op(Opcode::Version)));
    int answered = 0;
    for (auto& c : clients) answered += c->Receive().header.status == 0 ? 1 : 0;
    EXPECT_EQ(answered, kClients);
}

TEST(Protocol, TheTraceShowsMessagesButNoPassword) {
    // Needs a server of its own, since tracing is chosen on the command line.
    ServerProcess traced({"--account", "admin", "--trace"});
    {
        Client c(traced.Port());
        ASSERT_EQ(c.Login("admin"), 0);
        // The password travels in two forms, as a text in StringLogin and as a block field here,
        // and the trace must hide both.
        EXPECT_EQ(c.Call(Op(Opcode::BlockLogin), BlockBytes(Block("admin", kPassword))).header.status, 0);
        c.Call(Op(Opcode::GetNextId), Texts({"traced"}));
    }
    // Stop comes before reading the output, so that the trace is complete. It returns a wait
    // status, in which 0 means a normal exit with code 0.
    EXPECT_EQ(traced.Stop(), 0);
    const std::string trace = traced.ErrorOutput();
    EXPECT_NE(trace.find("request StringLogin (17)"), std::string::npos);
    EXPECT_NE(trace.find("request GetNextId (79)"), std::string::npos);
    EXPECT_NE(trace.find("\"traced\\0\""), std::string::npos);
    EXPECT_EQ(trace.find(kPassword), std::string::npos);
    EXPECT_NE(trace.find("login3 (password) <hidden>"), std::string::npos);
}

TEST(Protocol, SigtermEndsTheServerCleanly) {
    ServerProcess server;
    Client idle(server.Port());
    // Taken by a worker, not still in the listen queue, which the kernel
    // resets when the listener closes.
    ASSERT_EQ(idle.Call(Op(Opcode::Handshake)).header.status, 0);
    Client busy(server.Port());
    // These 30 of a header's 56 bytes leave a request that never completes, and the stop must not
    // wait for the rest.
    busy.Send(Bytes(30, 0));  // half a header in hand
    const int status = server.Stop();
    // The exit code means something only after a normal exit, so WIFEXITED is asked first; a
    // server killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(idle.ClosedByServer());
}

}  // namespace
}  // namespace zrtest
