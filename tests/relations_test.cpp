// Relation groups, transactions and locks, blob streams and files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/memory.h"
#include "fixtures.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

// Builds 28 bytes: seven consecutive 32-bit words, low byte first. Only the low byte is filled in,
// so all seven values must stay within 0 to 255. Words7(1) gives 01 00 00 00 up to 07 00 00 00,
// the payload expected when AddParent and AddChild are called with 1 to 7.
Bytes Words7(std::int32_t first) {
    Bytes bytes;
    for (std::int32_t word = first; word < first + 7; ++word) {
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(word), 0, 0, 0});
    }
    return bytes;
}

// Adds nothing to its base, which supplies h(), server and connected; the separate class gives
// these tests a suite name of their own.
class Relations : public OnConnectedHandle {};

TEST_F(Relations, EachEntryPointSendsItsRequest) {
    const Bytes data = Pattern(3, 0x41);
    std::uint8_t owner[LockOwnerBufferSize];
    std::uint32_t byteCount = 0;
    void* block = nullptr;
    // Goes out as well as in: CreateBlobStream sends the 9 as its second parameter, and the call
    // may then overwrite it.
    std::int32_t p2 = 9;
    // The argument is evaluated before the body runs, so the call has already stored its block
    // when FreePtr releases it. Resetting the pointer keeps a later row from freeing the same
    // block twice.
    auto freed = [&](std::int32_t result) {
        FreePtr(block);
        block = nullptr;
        return result;
    };
    // Each row holds a name, the call, the header numbers starting with the opcode, and the
    // payload if there is one. With a payload, the fifth number is its length: BeginTransaction
    // with "abcde" and 3 data bytes expects 5 + 1 for the terminator + 3 = 9. Empty text still
    // sends its terminator, hence length 1 and a single zero byte.
    ExpectRequests(
        server, connected,
        {
            {"NewRelationGroup", [&] { return NewRelationGroup(h(), 1, 2); }, {19, 1, 2}},
            {"AddRelationGroup", [&] { return AddRelationGroup(h(), 1, 2); }, {20, 1, 2}},
            {"AddParent", [&] { return AddParent(h(), 1, 2, 3, 4, 5, 6, 7); }, {21, 0, 0, 0, 28}, Words7(1)},
            {"AddChild", [&] { return AddChild(h(), 1, 2, 3, 4, 5, 6, 7); }, {22, 0, 0, 0, 28}, Words7(1)},
            {"SetRelationGroup", [&] { return SetRelationGroup(h(), 1, 2, 3); }, {23, 1, 2, 3}},
            {"BeginTransaction empty", [&] { return BeginTransaction(h(), "", 0, nullptr); }, {24, 0, 0, 0, 1}, {0}},
            {"BeginTransaction",
             [&] { return BeginTransaction(h(), "abcde", 3, data.data()); },
             {24, 0, 0, 0, 9},
             Text("abcde") + data},
            {"AddToTransaction", [&] { return AddToTransaction(h(), 3, data.data()); }, {52, 0, 0, 0, 3}, data},
            {"AddToTransaction empty", [&] { return AddToTransaction(h(), 0, nullptr); }, {52}},
            {"EndTransaction", [&] { return EndTransaction(h(), 1); }, {25, 1}},
            {"LockRecords", [&] { return LockRecords(h(), 3, data.data()); }, {62, 0, 0, 0, 3}, data},
            {"LockRecords empty", [&] { return LockRecords(h(), 0, data.data()); }, {62}},
            {"UnlockRecords", [&] { return UnlockRecords(h()); }, {63}},
            {"isFalse", [&] { return isFalse(h()); }, {32}},
            {"LockRecord", [&] { return LockRecord(h(), 1, 2, 3); }, {27, 1, 2, 3}},
            {"UnlockRecord", [&] { return UnlockRecord(h(), 1, 2, 3); }, {28, 1, 2, 3}},
            {"WhoMadeLock", [&] { return WhoMadeLock(h(), 1, 2, 3, owner); }, {29, 1, 2, 3}},
            {"GetRecLocks", [&] { return freed(GetRecLocks(h(), &byteCount, &block)); }, {99}},
            {"TruncateFile", [&] { return TruncateFile(h(), 1, 2); }, {112, 1, 2}},
            {"CreateBlobStream", [&] { return CreateBlobStream(h(), 4, &p2); }, {113, 4, 9}},
            {"WriteBlobStream", [&] { return WriteBlobStream(h(), 5, 3, data.data()); }, {114, 5, 0, 0, 3}, data},
            {"WriteBlobStream empty", [&] { return WriteBlobStream(h(), 5, 0, nullptr); }, {114, 5}},
            {"ReadBlobStream", [&] { return freed(ReadBlobStream(h(), 6, &byteCount, &block)); }, {115, 6}},
            {"CloseBlobStream", [&] { return CloseBlobStream(h(), 7, 8); }, {116, 7, 8}},
            {"DestroyBlobStream", [&] { return DestroyBlobStream(h(), 9); }, {117, 9}},
        });
}

TEST_F(Relations, WhoMadeLockCopiesTheOwnerIntoTheCallersBuffer) {
    // Four bytes larger than the documented size and filled with 0xEE, so that a write beyond the
    // owner's bytes shows up.
    Bytes buffer(LockOwnerBufferSize + 4, 0xEE);
    server.Script(29, WithPayload(Pattern(12, 1)));
    ASSERT_EQ(WhoMadeLock(h(), 1, 2, 3, buffer.data()), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), Pattern(12, 1));
    // The 12 replied bytes fill indexes 0 to 11; nothing is appended, neither a terminator nor
    // padding.
    EXPECT_EQ(buffer[12], 0xEE);

    // Longer than the documented size, or refused: the buffer as it was.
    const Bytes before = buffer;
    server.Script(29, WithPayload(Pattern(LockOwnerBufferSize + 1)));
    EXPECT_EQ(WhoMadeLock(h(), 1, 2, 3, buffer.data()), ResultBadLength);
    server.Script(29, Refused(8));
    EXPECT_EQ(WhoMadeLock(h(), 1, 2, 3, buffer.data()), 8);
    // Compares the whole buffer, so the owner from the first call must survive both failures, and
    // the spare bytes at the end too.
    EXPECT_EQ(buffer, before);

    // No buffer is found once the reply is in.
    server.Clear();
    EXPECT_EQ(WhoMadeLock(h(), 1, 2, 3, nullptr), ResultNoMemory);
    // The request has gone out even though the call fails, unlike the null arguments in
    // CallsThatCannotBeMadeSendNothing, which are caught before sending.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(Relations, ListsAndStreamPiecesComeInNewBlocks) {
    std::uint32_t byteCount = 77;
    void* block = nullptr;
    ASSERT_EQ(GetRecLocks(h(), &byteCount, &block), 0);  // no locks: an empty block
    EXPECT_EQ(byteCount, 0u);
    EXPECT_EQ(FreePtr(block), 0);

    server.Script(115, WithPayload(Pattern(33, 4)));
    ASSERT_EQ(ReadBlobStream(h(), 1, &byteCount, &block), 0);
    EXPECT_EQ(BlockBytes(block, byteCount), Pattern(33, 4));
    FreePtr(block);

    // A recognisable non-null value that was never allocated, so it must not be freed. With the
    // count of 77 it shows that a refused call leaves both outputs alone.
    block = &block;
    byteCount = 77;
    server.Script(99, Refused(3));
    server.Script(115, Refused(4));
    EXPECT_EQ(GetRecLocks(h(), &byteCount, &block), 3);
    EXPECT_EQ(ReadBlobStream(h(), 1, &byteCount, &block), 4);
    EXPECT_EQ(byteCount, 77u);
    EXPECT_EQ(block, &block);

    server.Script(99, WithPayload(Pattern(40)));
    // Armed just before the call, so that the allocation that fails is the one for the reply's
    // block.
    zr::FailNthAllocation(1);
    EXPECT_EQ(GetRecLocks(h(), &byteCount, &block), ResultNoMemory);
    zr::FailNthAllocation(0);
    EXPECT_EQ(block, nullptr);
    // The count is stored although there is no block: 40 beside a null pointer. Callers must go by
    // the result, not by the count.
    EXPECT_EQ(byteCount, 40u);
}

TEST_F(Relations, CreateBlobStreamTakesTheRepliedWordWhateverTheStatus) {
    ScriptedReply created;
    created.param2 = 77;
    server.Script(113, created);
    ScriptedReply refused;
    refused.status = 12;
    refused.param2 = 0;
    // Replies scripted for one opcode are used up in order: the first call gets 77 with status 0,
    // the second gets 0 with status 12. The change from 77 to 0 proves that a refusal overwrites
    // the caller's word too.
    server.Script(113, refused);
    std::int32_t stream = 9;
    EXPECT_EQ(CreateBlobStream(h(), 4, &stream), 0);
    EXPECT_EQ(stream, 77);
    EXPECT_EQ(CreateBlobStream(h(), 4, &stream), 12);
    EXPECT_EQ(stream, 0);

    // Without a reply there is no word to take.
    stream = 5;
    ScriptedReply cut;
    cut.noReply = true;
    server.Script(113, cut);
    EXPECT_EQ(CreateBlobStream(h(), 4, &stream), ResultNotConnected);
    EXPECT_EQ(stream, 5);
}

TEST_F(Relations, CallsThatCannotBeMadeSendNothing) {
    const Bytes data = Pattern(4);
    // Created but never connected, for the rows that expect ResultNotConnected. The slot after it
    // serves as the free one.
    std::int32_t idle = -1;
    ASSERT_EQ(CreateDbHandler(&idle), 0);
    // The "too long" row is chosen to overflow: "t" and its terminator take 2 bytes, and 2 +
    // 0x7FFFFFFE = 0x80000000, one more than a signed 32-bit length can hold. The unconnected
    // WriteBlobStream also passes a length of -1, so its result shows which check comes first.
    const ExpectedCall cases[] = {
        {"BeginTransaction negative", [&] { return BeginTransaction(h(), "t", -1, data.data()); }, ResultNoMemory},
        {"BeginTransaction too long", [&] { return BeginTransaction(h(), "t", 0x7FFFFFFE, data.data()); },
         ResultNoMemory},
        {"BeginTransaction no text", [&] { return BeginTransaction(h(), nullptr, 0, nullptr); }, ResultNoMemory},
        {"BeginTransaction no data", [&] { return BeginTransaction(h(), "t", 2, nullptr); }, ResultNoMemory},
        {"AddToTransaction negative", [&] { return AddToTransaction(h(), -1, data.data()); }, ResultNoMemory},
        {"AddToTransaction no data", [&] { return AddToTransaction(h(), 4, nullptr); }, ResultNoMemory},
        {"LockRecords negative", [&] { return LockRecords(h(), -4, data.data()); }, ResultNoMemory},
        {"WriteBlobStream negative", [&] { return WriteBlobStream(h(), 1, -1, data.data()); }, ResultNoMemory},
        {"CreateBlobStream no word", [&] { return CreateBlobStream(h(), 1, nullptr); }, ResultNoMemory},
        {"GetRecLocks no list", [&] { return GetRecLocks(h(), nullptr, nullptr); }, ResultNoMemory},
        // The stream calls check the slot only, and the socket first.
        {"WriteBlobStream unconnected", [&] { return WriteBlobStream(idle, 1, -1, data.data()); }, ResultNotConnected},
        {"TruncateFile unconnected", [&] { return TruncateFile(idle, 1, 2); }, ResultNotConnected},
        {"DestroyBlobStream free slot", [&] { return DestroyBlobStream(idle + 1, 1); }, ResultBadHandle},
        {"LockRecord outside", [&] { return LockRecord(256, 1, 2, 3); }, ResultBadHandle},
        {"AddChild outside", [&] { return AddChild(-1, 1, 2, 3, 4, 5, 6, 7); }, ResultBadHandle},
    };
    for (const ExpectedCall& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_TRUE(server.Requests().empty());
    // Freeing a handle that never connected returns ResultNotConnected, not 0.
    EXPECT_EQ(FreeDbHandler(idle), ResultNotConnected);
}

TEST_F(Relations, A64MiBStreamGoesOutAndComesBackIntact) {
    // 64 << 20 is 67,108,864 bytes, which still fits the signed 32-bit length parameter.
    const Bytes piece = Pattern(64u << 20, 5);
    ASSERT_EQ(WriteBlobStream(h(), 3, static_cast<std::int32_t>(piece.size()), piece.data()), 0);
    const std::vector<Bytes> writes = server.RequestsWithOpcode(114);
    // The stream must travel as one request with its full length in the header, not split into
    // pieces.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], connected.session.Request({114, 3, 0, 0, static_cast<std::int32_t>(piece.size())}, piece));

    server.Script(115, WithPayload(piece));
    std::uint32_t byteCount = 0;
    void* block = nullptr;
    ASSERT_EQ(ReadBlobStream(h(), 3, &byteCount, &block), 0);
    // Has to stop the test on a mismatch, because the memcmp below reads piece.size() bytes from
    // the block.
    ASSERT_EQ(byteCount, piece.size());
    EXPECT_EQ(std::memcmp(block, piece.data(), piece.size()), 0);
    FreePtr(block);
}

}  // namespace
