// Maintenance, server parameters, SQL with cursors and bookmarks, extension
// packages; and the drop, which first removes the other clients of the same
// login.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "base/memory.h"
#include "fixtures.h"
#include "frame/handler_table.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

// Plain numbers equal to GetStatuses, KillUser and DropDatabase in wire.h. They do not follow a
// change made there.
constexpr std::int32_t kGetStatuses = 106;
constexpr std::int32_t kKillUser = 107;
constexpr std::int32_t kDrop = 76;

class Admin : public OnConnectedHandle {
protected:
    // Reads the opcodes from the recorded requests of the fixture's own connection, in order, so a
    // test can compare a whole sequence of steps at once.
    std::vector<std::int32_t> Opcodes() const {
        std::vector<std::int32_t> opcodes;
        for (const Bytes& request : connected.Requests()) opcodes.push_back(DecodeHeader(request).opcode);
        return opcodes;
    }
};

// Each row holds a name, a call, the expected header words (opcode, three parameters, dataLength),
// the expected payload and, where the call needs one, a scripted reply. For a payload of texts
// dataLength counts the terminators: "p" and "q" give 4. Restructure shows a special case: a null
// or empty name is not sent at all but turns the first parameter into -1, while "ab" with three
// data bytes gives 0 and a dataLength of 6.
TEST_F(Admin, EachEntryPointSendsItsRequest) {
    std::uint8_t statistic[EngineStatisticBufferSize];
    void* block = nullptr;
    std::uint32_t size = 0;
    std::int32_t out[3] = {};
    std::int32_t id = 0;
    const Bytes data = Pattern(3, 0x41);
    const Bytes input = {1, 2, 3};
    std::uint32_t inputSize = 3;
    std::uint32_t noInput = 0;
    // Wraps calls that hand over a block. The call runs as the argument, so block is already set
    // when the body frees it; setting it back to null keeps a later row that hands over nothing
    // from freeing the same block twice.
    auto freed = [&](std::int32_t result) {
        if (block) FreePtr(block);
        block = nullptr;
        return result;
    };
    // SqlGetResult needs a reply with a terminated text in front, here followed by two data bytes;
    // an empty payload would make it fail with ResultBadLength.
    const ScriptedReply result = WithPayload(Text("t") + Pattern(2));
    char* text = nullptr;
    std::int32_t dataLength = 0;
    ExpectRequests(
        server, connected,
        {
            {"EngineStatistic", [&] { return EngineStatistic(h(), 5, 99, statistic); }, {61, 5}},
            {"GetDbDescription", [&] { return freed(GetDbDescription(h(), 5, &block, &size)); }, {65, 5}},
            {"GetCompanyDataFile", [&] { return freed(GetCompanyDataFile(h(), &block, &size)); }, {67}},
            {"ArchiveDb", [&] { return ArchiveDb(h()); }, {69}},
            {"RestoreArchive empty", [&] { return RestoreArchive(h(), ""); }, {70, 0, 0, 0, 1}, {0}},
            {"CreateDatabase",
             [&] { return CreateDatabase(h(), "x", "yz", ""); },
             {75, 0, 0, 0, 6},
             {'x', 0, 'y', 'z', 0, 0}},
            {"CreateTablespace", [&] { return CreateTablespace(h(), "ts"); }, {77, 0, 0, 0, 3}, Text("ts")},
            {"Reindex", [&] { return Reindex(h(), 4); }, {80, 4}},
            {"RestoreTimestamps",
             [&] { return RestoreTimestamps(h(), "a", "", "b"); },
             {101, 0, 0, 0, 5},
             {'a', 0, 0, 'b', 0}},
            {"GetV3FileInfo",
             [&] { return GetV3FileInfo(h(), "f", "g", &out[0], &out[1], &out[2]); },
             {102, 0, 0, 0, 4},
             {'f', 0, 'g', 0}},
            {"GetAllBinaryDescriptor",
             [&] { return freed(GetAllBinaryDescriptor(h(), "n", &block, &size)); },
             {103, 0, 0, 0, 2},
             Text("n")},
            {"Restructure named",
             [&] { return Restructure(h(), "ab", data.data(), 3); },
             {104, 0, 0, 0, 6},
             Text("ab") + data},
            {"Restructure unnamed",
             [&] { return Restructure(h(), nullptr, data.data(), 3); },
             {104, -1, 0, 0, 3},
             data},
            {"Restructure empty name", [&] { return Restructure(h(), "", data.data(), 3); }, {104, -1, 0, 0, 3}, data},
            {"Restructure nothing", [&] { return Restructure(h(), nullptr, nullptr, 0); }, {104, -1}},
            {"WriteDbLog", [&] { return WriteDbLog(h(), 1, 2, "p", "q"); }, {118, 1, 2, 0, 4}, {'p', 0, 'q', 0}},
            {"GetServerParam empty", [&] { return freed(GetServerParam(h(), "", &block)); }, {81, 0, 0, 0, 1}, {0}},
            {"SetServerParam", [&] { return SetServerParam(h(), "ab", ""); }, {109, 0, 0, 0, 4}, {'a', 'b', 0, 0}},
            {"SetServerParam empty name", [&] { return SetServerParam(h(), "", "x"); }, {109, 0, 0, 0, 3}, {0, 'x', 0}},
            {"SqlOperation", [&] { return SqlOperation(h(), "select 1", 7); }, {71, 7, 0, 0, 9}, Text("select 1")},
            {"SqlOperation empty", [&] { return SqlOperation(h(), "", 0); }, {71, 0, 0, 0, 1}, {0}},
            {"SqlGetResult",
             [&] {
                 // Two blocks come back from this call: the text is freed here, the data by freed.
                 const std::int32_t r = SqlGetResult(h(), 8, 9, &block, &dataLength, &text);
                 FreePtr(text);
                 return freed(r);
             },
             {74},
             {},
             result},
            {"SqlGetResultText", [&] { return freed(SqlGetResultText(h(), &block)); }, {78}},
            {"CursorCreate", [&] { return CursorCreate(h(), 1, 2, 3, &id); }, {90, 1, 2, 3}},
            {"CursorDrop", [&] { return CursorDrop(h(), 4); }, {91, 4}},
            // The third word travels as dataLength, with no payload.
            {"CursorOperation",
             [&] { return freed(CursorOperation(h(), 1, 2, 3, &block)); },
             {92, 1, 2, 0, 3},
             {},
             WithPayload({})},
            {"BookmarkCreate", [&] { return BookmarkCreate(h(), 1, 2, &id); }, {93, 1, 2}},
            {"BookmarkDrop", [&] { return BookmarkDrop(h(), 5); }, {94, 5}},
            {"BookmarkOperation", [&] { return BookmarkOperation(h(), 6, 7); }, {95, 6, 7}},
            {"OpenExtPackage empty", [&] { return OpenExtPackage(h(), ""); }, {87, 0, 0, 0, 1}, {0}},
            {"CloseExtPackage", [&] { return CloseExtPackage(h(), "pk"); }, {88, 0, 0, 0, 3}, Text("pk")},
            {"CallExtFnc",
             [&] { return freed(CallExtFnc(h(), "pk", "f", nullptr, &block, &noInput)); },
             {89, 0, 0, 0, 5},
             {'p', 'k', 0, 'f', 0}},
            {"CallExtFnc input",
             [&] { return freed(CallExtFnc(h(), "pk", "f", input.data(), &block, &inputSize)); },
             {89, 0, 0, 0, 8},
             {'p', 'k', 0, 'f', 0, 1, 2, 3}},
            {"CallExtFnc empty names",
             [&] {
                 // CallExtFnc writes the output's size into the variable that gave it the input's
                 // size. The earlier row has used noInput, so it is set to 0 again: a null input
                 // with a size other than 0 is refused without a request.
                 noInput = 0;
                 return freed(CallExtFnc(h(), "", "", nullptr, &block, &noInput));
             },
             {89, 0, 0, 0, 2},
             {0, 0}},
        });
}

// Scripted replies are matched by opcode and used up in the order they were queued for it. That is
// why a success and a refusal can be queued together, and why the reply for 65 further down can be
// queued before those for 81 and 78 although it is used after them.
TEST_F(Admin, RepliesReachTheCallerOnSuccessOnly) {
    // Three words for the file information.
    ScriptedReply words;
    words.param1 = 11;
    words.param2 = 22;
    words.param3 = 33;
    server.Script(102, words);
    server.Script(102, Refused(5));
    std::int32_t out[3] = {-1, -1, -1};
    ASSERT_EQ(GetV3FileInfo(h(), "a", "b", &out[0], &out[1], &out[2]), 0);
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], 22);
    EXPECT_EQ(out[2], 33);
    std::int32_t untouched[3] = {-1, -1, -1};
    EXPECT_EQ(GetV3FileInfo(h(), "a", "b", &untouched[0], &untouched[1], &untouched[2]), 5);
    // The AND of the three words is -1 only if every one of them is still -1, so one check covers
    // them all.
    EXPECT_EQ(untouched[0] & untouched[1] & untouched[2], -1);

    // Identifiers from the dataLength word.
    ScriptedReply created;
    // CursorCreate takes the new id from the reply's dataLength word, although no payload of that
    // size follows.
    created.dataLength = 41;
    server.Script(90, created);
    server.Script(93, Refused(6));
    std::int32_t cursor = 0;
    std::int32_t bookmark = -1;
    EXPECT_EQ(CursorCreate(h(), 1, 2, 3, &cursor), 0);
    EXPECT_EQ(cursor, 41);
    EXPECT_EQ(BookmarkCreate(h(), 1, 2, &bookmark), 6);
    EXPECT_EQ(bookmark, -1);

    // Blocks, with and without their length.
    server.Script(81, WithPayload(Text("value")));
    server.Script(65, WithPayload(Pattern(20)));
    void* value = nullptr;
    ASSERT_EQ(GetServerParam(h(), "name", &value), 0);
    EXPECT_STREQ(static_cast<const char*>(value), "value");
    FreePtr(value);
    // A block handed over without its length ends with a zero byte of the
    // library's own, so a text the server left unterminated still ends
    // within the block.
    server.Script(81, WithPayload({'a', 'b', 'c'}));
    server.Script(78, WithPayload({}));
    ASSERT_EQ(GetServerParam(h(), "name", &value), 0);
    // Reads one byte more than the three the server sent, to see the added zero. For the empty
    // reply below, that zero is the whole block.
    EXPECT_EQ(BlockBytes(value, 4), (Bytes{'a', 'b', 'c', 0}));
    FreePtr(value);
    ASSERT_EQ(SqlGetResultText(h(), &value), 0);
    EXPECT_EQ(BlockBytes(value, 1), Bytes{0});
    FreePtr(value);
    std::uint32_t size = 0;
    ASSERT_EQ(GetDbDescription(h(), 1, &value, &size), 0);
    EXPECT_EQ(BlockBytes(value, size), Pattern(20));
    FreePtr(value);

    // The statistic goes into the caller's buffer, never past its size; with
    // no buffer the reply is read and nothing copied.
    Bytes statistic(EngineStatisticBufferSize, 0xEE);
    // One reply that fits and two that are one byte too long. The second long one goes to the call
    // without a buffer, which succeeds: the length matters only when there is somewhere to copy
    // to.
    server.Script(61, WithPayload(Pattern(100, 3)));
    server.Script(61, WithPayload(Pattern(EngineStatisticBufferSize + 1)));
    server.Script(61, WithPayload(Pattern(EngineStatisticBufferSize + 1)));
    ASSERT_EQ(EngineStatistic(h(), 1, 0, statistic.data()), 0);
    EXPECT_EQ(Bytes(statistic.begin(), statistic.begin() + 100), Pattern(100, 3));
    // Taken after the good reply, so the comparison shows that an overlong reply writes nothing at
    // all, not even the part that would fit.
    const Bytes before = statistic;
    EXPECT_EQ(EngineStatistic(h(), 1, 0, statistic.data()), ResultBadLength);
    EXPECT_EQ(statistic, before);
    EXPECT_EQ(EngineStatistic(h(), 1, 0, nullptr), 0);
}

// The payload is cut at its first zero byte: the text before it, the data after it. "abc" with its
// terminator and four more bytes gives the text "abc" and a data length of 4; a lone terminator
// gives an empty text and no data.
TEST_F(Admin, SqlResultsSplitIntoTextAndData) {
    struct Case {
        Bytes payload;
        std::int32_t result;
        const char* text;
        Bytes data;
    };
    const Case cases[] = {
        {Text("abc") + Pattern(4, 7), 0, "abc", Pattern(4, 7)},
        {Text("abc"), 0, "abc", {}},
        {Text(""), 0, "", {}},
        // A text that does not end within the payload cannot be read.
        {Bytes{'a', 'b', 'c'}, ResultBadLength, nullptr, {}},
        {{}, ResultBadLength, nullptr, {}},
    };
    for (const Case& c : cases) {
        server.Script(74, WithPayload(c.payload));
        // A pointer to itself is neither null nor a block of the library, so a later comparison
        // tells an output left alone from one that was set or cleared. The text pointer below
        // starts the same way.
        void* data = &data;
        std::int32_t dataLength = -1;
        char* text = reinterpret_cast<char*>(&text);
        ASSERT_EQ(SqlGetResult(h(), 0, 0, &data, &dataLength, &text), c.result);
        // After a failure there are no blocks to free, and the data pointer and the length still
        // hold their starting values.
        if (c.result != 0) {
            EXPECT_EQ(data, &data);
            EXPECT_EQ(dataLength, -1);
            continue;
        }
        EXPECT_STREQ(text, c.text);
        ASSERT_EQ(dataLength, static_cast<std::int32_t>(c.data.size()));
        EXPECT_EQ(BlockBytes(data, c.data.size()), c.data);
        FreePtr(text);
        FreePtr(data);
    }

    // Without memory for the text nothing is handed over but the length;
    // without memory for the data, the text goes back too.
    void* data = &data;
    std::int32_t dataLength = -1;
    char* text = nullptr;
    server.Script(74, WithPayload(Text("abc") + Pattern(4)));
    // The text is the first allocation of the call and the data the second, so the number chooses
    // which one fails. In the first case the length already reads 4 while the data pointer is
    // untouched: a caller must go by the result, not by the length.
    zr::FailNthAllocation(1);
    EXPECT_EQ(SqlGetResult(h(), 0, 0, &data, &dataLength, &text), ResultNoMemory);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(data, &data);
    EXPECT_EQ(dataLength, 4);
    server.Script(74, WithPayload(Text("abc") + Pattern(4)));
    zr::FailNthAllocation(2);
    EXPECT_EQ(SqlGetResult(h(), 0, 0, &data, &dataLength, &text), ResultNoMemory);
    // Allocations are counted from 1 above, so 0 stands for none of them. It is set before the
    // checks, ahead of whatever allocates next.
    zr::FailNthAllocation(0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(dataLength, 0);
}

// The size goes both ways: 3 bytes of input on the way in, 5 bytes of output on return. A caller
// that repeats the call must set it again, as the cases below do.
TEST_F(Admin, CallExtFncHandsOverOutputOnlyWhenThereIsSome) {
    const Bytes input = {1, 2, 3};
    void* output = &output;
    std::uint32_t size = 3;
    server.Script(89, WithPayload(Pattern(5, 1)));
    ASSERT_EQ(CallExtFnc(h(), "pk", "f", input.data(), &output, &size), 0);
    ASSERT_EQ(size, 5u);
    EXPECT_EQ(BlockBytes(output, 5), Pattern(5, 1));
    FreePtr(output);

    // No output, a refusal, no connection: null and 0, whatever came along.
    struct Case {
        const char* name;
        std::int32_t handle;
        ScriptedReply reply;
        std::int32_t result;
    };
    // A handler that was created but never connected. It passes the handle check and fails only
    // for want of a connection, unlike idle + 1, which is refused as a bad handle.
    std::int32_t idle = -1;
    ASSERT_EQ(CreateDbHandler(&idle), 0);
    const Case cases[] = {
        {"empty", h(), WithPayload({}), 0},
        {"refused", h(), Refused(21), 21},
        {"unconnected", idle, {}, ResultNotConnected},
    };
    for (const Case& c : cases) {
        // The unconnected case sends nothing, so a reply queued for it would stay behind for a
        // later call with the same opcode.
        if (c.handle == h()) server.Script(89, c.reply);
        // Both outputs are set afresh for each case, because the case before left null and 0, and
        // the checks would then pass without the call doing anything.
        output = &output;
        size = 3;
        EXPECT_EQ(CallExtFnc(c.handle, "pk", "f", input.data(), &output, &size), c.result) << c.name;
        EXPECT_EQ(output, nullptr) << c.name;
        EXPECT_EQ(size, 0u) << c.name;
    }

    // The frame refuses before anything is touched.
    output = &output;
    size = 3;
    EXPECT_EQ(CallExtFnc(idle + 1, "pk", "f", input.data(), &output, &size), ResultBadHandle);
    EXPECT_EQ(output, &output);
    EXPECT_EQ(size, 3u);
    // 2^31 is one more than a signed 32-bit length can hold. The call has to refuse it before it
    // reads the input, which is only three bytes long. Unlike the bad handle above, this refusal
    // does set the output to null.
    size = 0x80000000u;
    // Forgets the requests of the calls above, so that the check for an empty list speaks of this
    // call alone.
    server.Clear();
    EXPECT_EQ(CallExtFnc(h(), "pk", "f", input.data(), &output, &size), ResultNoMemory);
    EXPECT_EQ(output, nullptr);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(FreeDbHandler(idle), ResultNotConnected);
}

// --- The drop -----------------------------------------------------------------------

class Drop : public Admin {
protected:
    // The drop compares the login4 of the listed clients with the one stored for its handle, so
    // the tests write that directly into the handle's table entry. Clearing the server then leaves
    // only requests made by the test itself.
    void SetUp() override {
        std::strcpy(zr::Process().table[h()].userParams.login4, "Sales");
        server.Clear();
    }

    // Builds one record of the client list. The filler makes the fields a test does not set
    // nonzero, and login4 is zeroed before the copy so that its text is terminated and nothing of
    // the filler follows it.
    StatusRecord Client(std::int32_t connectionId, const char* login4, std::uint8_t flag) const {
        StatusRecord record;
        std::memset(&record, 0x33, sizeof record);  // the rest is the server's
        std::memset(record.login4, 0, sizeof record.login4);
        std::strcpy(record.login4, login4);
        record.connectionId = connectionId;
        record.statusFlag = flag;
        return record;
    }

    // The connection ids the drop's removals named.
    std::vector<std::int32_t> Removed() const {
        // A removal carries the connection id as the first word of its payload, right behind the
        // 56-byte header.
        std::vector<std::int32_t> ids;
        for (const Bytes& request : server.RequestsWithOpcode(kKillUser)) {
            std::int32_t id = 0;
            std::memcpy(&id, request.data() + 56, sizeof id);
            ids.push_back(id);
        }
        return ids;
    }
};

// Five clients are listed and two are removed. The handle's own connection is left out, 502 is
// passed over for its flag of 1, and 503 because "Sales2" is a different login. 501 and 504 match,
// since the comparison ignores case. The 100 bytes at the end are fewer than the 377 of a record
// and are not taken for one.
TEST_F(Drop, RemovesTheOtherClientsOfTheSameLoginFirst) {
    const std::int32_t own = connected.session.connectionId;
    const Bytes list = RecordBytes(Client(own, "Sales", 0)) + RecordBytes(Client(501, "sALES", 0)) +
                       RecordBytes(Client(502, "Sales", 1)) + RecordBytes(Client(503, "Sales2", 0)) +
                       RecordBytes(Client(504, "sales", 0)) + Pattern(100);  // trailing bytes of no record
    server.Script(kGetStatuses, WithPayload(list));
    // Only the first removal is refused by script; the second still has to be sent after it, and
    // then the drop.
    server.Script(kKillUser, Refused(9));  // the drop goes on whatever a removal answers
    EXPECT_EQ(DropDatabase(h(), "db"), 0);
    EXPECT_EQ(Opcodes(), (std::vector<std::int32_t>{kGetStatuses, kKillUser, kKillUser, kDrop}));
    EXPECT_EQ(Removed(), (std::vector<std::int32_t>{501, 504}));
    EXPECT_EQ(connected.Requests().back(), connected.session.Request({kDrop, 0, 0, 0, 3}, Text("db")));
}

// Both listed clients have an empty login4, which would equal the handle's own empty one. The drop
// avoids that match by not asking for the list at all, so the scripted reply is never used.
TEST_F(Drop, AHandleWithoutALoginRemovesNobody) {
    std::memset(zr::Process().table[h()].userParams.login4, 0, 32);
    server.Script(kGetStatuses, WithPayload(RecordBytes(Client(501, "", 0)) + RecordBytes(Client(502, "", 0))));
    EXPECT_EQ(DropDatabase(h(), "db"), 0);
    EXPECT_EQ(Opcodes(), (std::vector<std::int32_t>{kDrop}));
}

// The lock stays with the drop from its first step to its last: another
// thread's locked call waits until the drop is done.
TEST_F(Drop, HoldsTheLockThroughoutWhileOthersWait) {
    ConnectedHandle other(server);
    // 900 bytes hold two whole records of 377 and 146 bytes more. The second record consists of
    // pattern bytes, its login does not match, and so only 501 is removed.
    ScriptedReply list = WithPayload(RecordBytes(Client(501, "Sales", 0)) + Pattern(900 - 377));  // 900 bytes
    list.cuts = {20, 400};  // arrives in pieces 20 ms apart
    server.Script(kGetStatuses, list);
    ScriptedReply removed;
    removed.cuts = {30};
    server.Script(kKillUser, removed);
    // Drops the requests recorded while the second handle connected, which would otherwise satisfy
    // the waiter's condition too early. The scripted replies stay queued.
    server.Clear();

    std::int32_t otherTime = 0;
    std::int32_t otherResult = -1;
    std::thread waiter([&] {
        // A failed ASSERT leaves only this lambda, not the test. otherResult then stays -1 and the
        // check after the join reports it.
        ASSERT_TRUE(server.WaitForRequests(1));  // the drop has begun
        otherResult = GetServerTime(other.handle, &otherTime);
    });
    EXPECT_EQ(DropDatabase(h(), "db"), 0);
    // The join must come before otherResult is read, since the other thread writes it without a
    // lock.
    waiter.join();
    EXPECT_EQ(otherResult, 0);
    std::vector<std::int32_t> order;
    // Takes the requests of every connection in the order the server recorded them, where
    // Opcodes() would see only the fixture's. The time request (110) coming after the drop shows
    // that the other thread was held back during the list and the removal as well.
    for (const Recorded& request : server.Requests()) order.push_back(DecodeHeader(request.bytes).opcode);
    EXPECT_EQ(order, (std::vector<std::int32_t>{kGetStatuses, kKillUser, kDrop, 110}));
    EXPECT_EQ(Removed(), (std::vector<std::int32_t>{501}));
}

// An empty list is a valid answer and the drop goes ahead. A refused list ends the call with the
// server's own result, 13, and neither a removal nor the drop is sent.
TEST_F(Drop, AnEmptyListRemovesNobodyAndAFailedListStopsTheDrop) {
    server.Script(kGetStatuses, WithPayload({}));
    EXPECT_EQ(DropDatabase(h(), "db"), 0);
    EXPECT_EQ(Opcodes(), (std::vector<std::int32_t>{kGetStatuses, kDrop}));

    server.Clear();
    server.Script(kGetStatuses, Refused(13));
    EXPECT_EQ(DropDatabase(h(), "db"), 13);
    EXPECT_EQ(Opcodes(), (std::vector<std::int32_t>{kGetStatuses}));

    // A drop that could not be sent removes nobody.
    server.Clear();
    // The missing name is noticed before the first step. Were it noticed only when the drop itself
    // is built, the other clients would already have been removed.
    EXPECT_EQ(DropDatabase(h(), nullptr), ResultNoMemory);
    EXPECT_TRUE(connected.Requests().empty());
}

TEST_F(Admin, CallsThatCannotBeMadeSendNothing) {
    void* block = nullptr;
    std::uint32_t size = 0;
    std::int32_t word = 0;
    const Bytes data = Pattern(3);
    std::int32_t idle = -1;
    ASSERT_EQ(CreateDbHandler(&idle), 0);
    // Three kinds of refusal: a missing pointer or a negative size gives ResultNoMemory, a handler
    // without a connection ResultNotConnected, and a handle that names no handler ResultBadHandle.
    const ExpectedCall cases[] = {
        {"Restructure negative", [&] { return Restructure(h(), "n", data.data(), -1); }, ResultNoMemory},
        {"Restructure no data", [&] { return Restructure(h(), "n", nullptr, 3); }, ResultNoMemory},
        {"CreateDatabase no text", [&] { return CreateDatabase(h(), "a", nullptr, "c"); }, ResultNoMemory},
        {"WriteDbLog no text", [&] { return WriteDbLog(h(), 1, 2, nullptr, "q"); }, ResultNoMemory},
        {"SetServerParam no value", [&] { return SetServerParam(h(), "n", nullptr); }, ResultNoMemory},
        {"GetServerParam no value", [&] { return GetServerParam(h(), "n", nullptr); }, ResultNoMemory},
        {"SqlOperation no text", [&] { return SqlOperation(h(), nullptr, 0); }, ResultNoMemory},
        {"SqlGetResult no text", [&] { return SqlGetResult(h(), 0, 0, &block, &word, nullptr); }, ResultNoMemory},
        {"CursorCreate no id", [&] { return CursorCreate(h(), 1, 2, 3, nullptr); }, ResultNoMemory},
        {"GetV3FileInfo no word", [&] { return GetV3FileInfo(h(), "a", "b", &word, nullptr, &word); }, ResultNoMemory},
        {"GetAllBinaryDescriptor no size", [&] { return GetAllBinaryDescriptor(h(), "n", &block, nullptr); },
         ResultNoMemory},
        {"OpenExtPackage no name", [&] { return OpenExtPackage(h(), nullptr); }, ResultNoMemory},
        {"CallExtFnc no size", [&] { return CallExtFnc(h(), "p", "f", nullptr, &block, nullptr); }, ResultNoMemory},
        {"CallExtFnc no input",
         [&] {
             // The size has to be nonzero for this case: with 0 a null input is accepted, and the
             // request is sent with the two names alone.
             size = 2;
             return CallExtFnc(h(), "p", "f", nullptr, &block, &size);
         },
         ResultNoMemory},
        {"ArchiveDb unconnected", [&] { return ArchiveDb(idle); }, ResultNotConnected},
        {"CursorDrop unconnected", [&] { return CursorDrop(idle, 1); }, ResultNotConnected},
        {"EngineStatistic free slot", [&] { return EngineStatistic(idle + 1, 1, 0, nullptr); }, ResultBadHandle},
        {"DropDatabase free slot", [&] { return DropDatabase(idle + 1, "db"); }, ResultBadHandle},
    };
    for (const ExpectedCall& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
    // Checked once, after all the cases, so a failure here does not tell which call sent
    // something; the recorded opcode does.
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(FreeDbHandler(idle), ResultNotConnected);
}

}  // namespace
