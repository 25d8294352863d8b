// A server that closes the connection after each byte offset of a reply in
// turn, for a reply of each result form: the call gives ResultNotConnected
// when nothing came, ResultBadLength when the header was cut and
// ResultPeerClosed when the payload was, returns at once, leaves its
// out-arguments as they were, and the next call on the handle finds the
// connection closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "entry_runner.h"
#include "fixtures.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

// The reply cut: the opcode it answers, and the reply when the entry point's
// own does not serve (a default of the server, or one with a payload to drop).
struct Cut {
    const char* form;
    const char* entry;
    std::int32_t opcode;
    std::optional<ScriptedReply> reply;
};

ScriptedReply WithPayload(std::int32_t status, std::size_t size) {
    ScriptedReply reply;
    reply.status = status;
    reply.payload = Bytes(size, 0x77);
    return reply;
}

ScriptedReply VersionReply() {
    ScriptedReply reply;
    reply.payload = {0, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0, 0xAE, 0x01, 0, 0};
    return reply;
}

const EntryPoint& Named(const char* name) {
    for (const EntryPoint& entry : EntryPoints()) {
        if (std::strcmp(entry.name, name) == 0) return entry;
    }
    throw std::invalid_argument(name);
}

std::int32_t Expected(std::size_t offset) {
    if (offset == 0) return ResultNotConnected;
    return offset < 56 ? ResultBadLength : ResultPeerClosed;
}

// Connections a server serves before the next takes over: each keeps a thread.
constexpr std::size_t kCutsPerServer = 64;

TEST(CutConnection, EveryOffsetOfEveryForm) {
    const Cut cuts[] = {
        {"status, payload dropped", "DelBlobEx", 46, WithPayload(7, 12)},
        {"header word, payload dropped", "GetServerTime", 110, WithPayload(0, 8)},
        {"new block", "FindBlobEx", 44, std::nullopt},
        {"caller buffer", "GetUserInfo", 54, std::nullopt},
        {"copy-back", "FindRec", 4, std::nullopt},
        {"split at the key", "FindRecEx", 33, std::nullopt},
        {"split into two blocks", "FirstRecEx", 34, std::nullopt},
        {"string login", "InitUser", 17, ScriptedReply{}},
        {"block login", "InitUserEx", 60, ScriptedReply{}},
        {"status list of the drop", "DropDatabase", 106, std::nullopt},
        {"SQL result text and data", "SqlGetResult", 74, std::nullopt},
        {"package output", "CallExtFnc", 89, std::nullopt},
        {"service names and count", "GetServiceNames", 86, std::nullopt},
        {"handshake", "Connect", 105, ScriptedReply{}},
        {"version query", "Connect", 83, VersionReply()},
    };
    int tried = 0;
    for (const Cut& cut : cuts) {
        const EntryPoint& entry = Named(cut.entry);
        std::vector<Scripted> replies = entry.replies;
        bool found = false;
        for (Scripted& scripted : replies) found |= scripted.opcode == cut.opcode;
        if (!found) replies.push_back({cut.opcode, *cut.reply});
        std::size_t length = 0;
        for (const Scripted& scripted : replies) {
            if (scripted.opcode == cut.opcode) length = 56 + scripted.reply.payload.size();
        }

        std::unique_ptr<StandInServer> server;
        std::unique_ptr<EntryRunner> runner;
        for (std::size_t offset = 0; offset < length; ++offset, ++tried) {
            if (offset % kCutsPerServer == 0) {
                runner.reset();
                server = std::make_unique<StandInServer>();
                runner = std::make_unique<EntryRunner>(*server);
            }
            CallArguments a;
            runner->Arrange(entry, a, true);
            server->ClearScripts();
            for (Scripted scripted : replies) {
                if (scripted.opcode == cut.opcode) scripted.reply.closeAfterBytes = offset;
                server->Script(scripted.opcode, scripted.reply);
            }
            const Bytes bytes = a.bytes.Contents();
            const Bytes sink = a.sink.Contents();
            const std::uint32_t size0 = a.sizes[0];  // read too by some

            const auto start = std::chrono::steady_clock::now();
            const std::int32_t result = entry.call(a);
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(result, Expected(offset)) << cut.form << " closed after " << offset;
            EXPECT_LT(waited, std::chrono::seconds(2)) << cut.form << " closed after " << offset;

            const bool cleared = entry.flags & kClearsOuts;
            EXPECT_EQ(a.blocks[0], cleared ? nullptr : kUntouchedBlock) << cut.form << " " << offset;
            EXPECT_EQ(a.blocks[1], kUntouchedBlock) << cut.form << " " << offset;
            EXPECT_EQ(a.sizes[0], cleared ? 0u : size0) << cut.form << " " << offset;
            EXPECT_EQ(a.sizes[1], kUntouchedSize) << cut.form << " " << offset;
            for (std::int32_t word : a.words) EXPECT_EQ(word, kUntouchedWord) << cut.form << " " << offset;
            EXPECT_EQ(a.bytes.Contents(), bytes) << cut.form << " " << offset;
            EXPECT_EQ(a.sink.Contents(), sink) << cut.form << " " << offset;

            // The connection is gone: a handshake that failed took the socket
            // with it, any other cut leaves a socket whose peer has closed.
            const std::int32_t next = runner->Answer(a.handle);
            if (cut.opcode == 105) {
                EXPECT_EQ(next, ResultNotConnected) << cut.form << " " << offset;
            } else {
                EXPECT_TRUE(next == ResultNotConnected || next == -20054)
                    << cut.form << " " << offset << ": " << next;
            }
            runner->Clean(entry, a, result);
        }
        runner.reset();
    }
    std::printf("%d cut replies\n", tried);
}

// A server that goes away after a reply's header: the call whose payload was
// cut says so, the next one finds the connection closed (its request went
// out, the close came back), and every later one finds it broken, with the
// same codes on every system.
TEST(CutConnection, ServerGoneAfterAReplyHeader) {
    StandInServer server;
    ConnectedHandle connected(server);
    ScriptedReply cut = WithPayload(0, 12);
    cut.closeAfterBytes = 56;
    server.Script(46, cut);
    EXPECT_EQ(DelBlobEx(connected.handle, 1, 2), ResultPeerClosed);
    EXPECT_EQ(DelBlobEx(connected.handle, 1, 2), ResultNotConnected);
    for (int call = 0; call < 3; ++call) {
        std::int32_t serverTime = 77;
        EXPECT_EQ(DelBlobEx(connected.handle, 1, 2), -20054) << "call " << call;
        EXPECT_EQ(GetServerTime(connected.handle, &serverTime), -20054) << "call " << call;
        EXPECT_EQ(serverTime, 77);
    }
}

}  // namespace
