// Databases and records: what each entry point sends, and how the reply
// reaches its caller: copied back, in a new block, split at the key, or as a
// header word.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/memory.h"
#include "fixtures.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

// The result, after the block the call handed out (if any) is given back.
std::int32_t Freed(std::int32_t result, void*& block) {
    // The block is taken by reference, so its value is read here, after the call that filled it,
    // even though both stand in the same argument list. Setting it to null means a later call that
    // hands out nothing leaves nothing to free twice.
    if (block) FreePtr(block);
    block = nullptr;
    return result;
}

// Fixture for the tests below: a handle already connected to a scripted server. A test scripts
// replies by opcode, makes calls on h(), then looks at the results, the caller's variables and the
// requests the server received.
class Records : public OnConnectedHandle {
protected:
    // Requests were sent since the last look.
    bool Sent() {
        // Looking also clears the list, so a request is counted once and cannot be charged to the
        // next call checked. The answer has to be taken before the clear.
        const bool any = !server.Requests().empty();
        server.Clear();
        return any;
    }
};

// Checks the request of each entry point in a table. A row holds a name, the call, the expected
// header words with the opcode first, then the payload and, where the call needs one, the reply to
// give. The locals are shared by all rows, so a row whose call changes one sets it first.
TEST_F(Records, EachEntryPointSendsItsRequest) {
    Bytes record = Pattern(5, 0x20);
    void* recordPointer = record.data();
    void* block = nullptr;
    void* keyBlock = nullptr;
    // The two keys start at different bytes, 0x61 and 0x71, so a payload that joins them also
    // shows which one was sent first.
    const Bytes key = Pattern(3, 0x61);
    const Bytes key2 = Pattern(3, 0x71);
    const void* keyPointer = key.data();
    // A writable copy, because FindRecEx writes the key part of the reply over the caller's key,
    // while the rows still compare requests with the untouched key.
    Bytes keyBuffer = key;
    std::int32_t restLength = 0;
    std::int32_t length = 5;
    // The walking split reads send this as their last word, hence the 4 in their rows. They send
    // no payload with it.
    std::int32_t keyLength = 4;
    std::int32_t count = 0;
    std::uint32_t byteCount = 3;
    const Bytes data = Pattern(3, 0x41);
    const void* dataPointer = data.data();
    const std::string idName(30, 'n');
    // Split reads refuse a reply shorter than the key part, so they need a real payload here: six
    // bytes give 3 + 3 for FindRecEx and 4 + 2 for the walking forms.
    const ScriptedReply keyAndRest = WithPayload(Pattern(6));

    // A record call of each family, with its opcode.
    auto copyBack = [&](auto call) { return [&, call] { return call(h(), 1, 2, 5, &recordPointer); }; };
    // The -77 must arrive unchanged in the last word with no payload behind it: for these calls
    // that word is the caller's number and not a count of bytes sent.
    auto walk = [&](auto call) { return [&, call] { return Freed(call(h(), 1, 2, -77, &block), block); }; };
    auto walkEx = [&](auto call) {
        return [&, call] {
            // Two blocks come back from one call. The result is kept first, the key block is freed
            // with a dummy result, and the second Freed passes the real one on.
            const std::int32_t result = call(h(), 1, 2, &keyLength, &keyBlock, &restLength, &block);
            Freed(0, keyBlock);
            return Freed(result, block);
        };
    };
    // The count is both input and output: list calls overwrite it with the length of the reply. It
    // is therefore set inside the returned lambda, just before each call. The call and the count
    // are captured by value because the builder has returned by the time the row runs.
    auto keyList = [&](auto call, std::uint32_t bytes) {
        return [&, call, bytes] {
            byteCount = bytes;
            return Freed(call(h(), &byteCount, &keyPointer, &block, 1, 2, 3), block);
        };
    };
    // The words shared by the record calls: 1 and 2 from the arguments, 0 for the third, and the
    // record's 5 bytes. The leading 0 is filled in by the helper below.
    const Words recordWords = {0, 1, 2, 0, 5};
    // Takes the words by value, so each row gets its own copy and recordWords keeps its 0.
    auto as = [](Words words, std::int32_t opcode) {
        words.opcode = opcode;
        return words;
    };

    // Name lengths include the terminator: "db03" counts 5 and the 30-character counter name 31.
    // New, Modify and Delete must send the same as NewRec, ModRec and DelRec, so their last two
    // arguments, 8 and 9, appear nowhere. For FindData, 200 becomes 200 - 256 = -56, and 0x17F
    // keeps its low byte, 0x7F = 127.
    ExpectRequests(
        server, connected,
        {
            {"OpenDb", [&] { return OpenDb(h(), 3); }, {15, 3, 0, 1, 5}, Text("db03")},
            {"OpenDbEx", [&] { return OpenDbEx(h(), 3, "db03"); }, {15, 3, 0, 1, 5}, Text("db03")},
            {"OpenDbExA", [&] { return OpenDbExA(h(), 3, "db03", 1); }, {15, 3, 0, 1, 5}, Text("db03")},
            {"OpenDbExA empty", [&] { return OpenDbExA(h(), -2, "", 9); }, {15, -2, 0, 9, 1}, {0}},
            {"CloseDb", [&] { return CloseDb(h(), 4); }, {16, 4}},
            {"NewRec", copyBack(NewRec), as(recordWords, 1), record},
            {"DelRec", copyBack(DelRec), as(recordWords, 2), record},
            {"ModRec", copyBack(ModRec), as(recordWords, 3), record},
            {"FindRec", copyBack(FindRec), as(recordWords, 4), record},
            {"FindRecNext", copyBack(FindRecNext), as(recordWords, 40), record},
            {"FindRecPrev", copyBack(FindRecPrev), as(recordWords, 41), record},
            {"NewRec empty", [&] { return NewRec(h(), 1, 2, 0, &recordPointer); }, {1, 1, 2}},
            {"New", [&] { return New(h(), 1, 2, &length, &recordPointer, 8, 9); }, as(recordWords, 1), record},
            {"Modify", [&] { return Modify(h(), 1, 2, &length, &recordPointer, 8, 9); }, as(recordWords, 3), record},
            {"Delete", [&] { return Delete(h(), 1, 2, &length, &recordPointer, 8, 9); }, as(recordWords, 2), record},
            {"FirstRec", walk(FirstRec), {5, 1, 2, 0, -77}},
            {"LastRec", walk(LastRec), {6, 1, 2, 0, -77}},
            {"NextRec", walk(NextRec), {7, 1, 2, 0, -77}},
            {"PrevRec", walk(PrevRec), {8, 1, 2, 0, -77}},
            {"ReadCurrentRec", walk(ReadCurrentRec), {49, 1, 2, 0, -77}},
            {"StepToRelative", [&] { return StepToRelative(h(), 1, 2, 3); }, {48, 1, 2, 3}},
            {"FindRecEx",
             [&] { return Freed(FindRecEx(h(), 1, 2, 3, keyBuffer.data(), &restLength, &block), block); },
             {33, 1, 2, 0, 3},
             key,
             keyAndRest},
            {"FirstRecEx", walkEx(FirstRecEx), {34, 1, 2, 0, 4}, {}, keyAndRest},
            {"LastRecEx", walkEx(LastRecEx), {35, 1, 2, 0, 4}, {}, keyAndRest},
            {"NextRecEx", walkEx(NextRecEx), {36, 1, 2, 0, 4}, {}, keyAndRest},
            {"PrevRecEx", walkEx(PrevRecEx), {37, 1, 2, 0, 4}, {}, keyAndRest},
            {"GetAllRec",
             [&] {
                 // Expected again as the last word of the request, which carries no payload.
                 byteCount = 1000;
                 return Freed(GetAllRec(h(), 1, 2, &byteCount, &block), block);
             },
             {38, 1, 2, 0, 1000}},
            {"FindByKey",
             [&] { return Freed(FindByKey(h(), 1, 2, 3, key.data(), 9, &block), block); },
             {43, 1, 2, 9, 3},
             key},
            {"GetCount", [&] { return GetCount(h(), 1, 2, &count); }, {42, 1, 2}},
            {"GetConditionedCount",
             [&] { return GetConditionedCount(h(), 1, 2, &count, 3, key.data(), key2.data(), 7); },
             {47, 1, 2, 7, 6},
             Pattern(3, 0x61) + Pattern(3, 0x71)},
            {"GetRecSize", [&] { return GetRecSize(h(), 1, 2, &count); }, {51, 1, 2}},
            {"FindList", keyList(FindList, 3), {9, 1, 2, 3, 3}, key},
            {"Find", keyList(Find, 3), {9, 1, 2, 3, 3}, key},
            {"FindListOr", keyList(FindListOr, 3), {9, 1, 2, 3, 3}, key},
            {"FindList empty", keyList(FindList, 0), {9, 1, 2, 3, 0}},
            {"FindGreater", keyList(FindGreater, 3), {10, 1, 2, 3, 3}, key},
            {"FindLess", keyList(FindLess, 3), {11, 1, 2, 3, 3}, key},
            {"FindBetween",
             [&] {
                 // The count is that of one key. Both keys are sent joined, so the expected last
                 // word is 3 + 3 = 6.
                 byteCount = 3;
                 return Freed(FindBetween(h(), 1, 2, key.data(), key2.data(), &block, 3, &byteCount), block);
             },
             {111, 1, 2, 3, 6},
             Pattern(3, 0x61) + Pattern(3, 0x71)},
            {"GetList", [&] { return Freed(GetList(h(), 1, 2, &byteCount, &block), block); }, {31, 1, 2}},
            {"DefineKey", [&] { return DefineKey(h(), 1, 2, 3); }, {12, 1, 2, 3}},
            // The eighth bit of the character argument is its sign.
            {"FindData 200",
             [&] { return Freed(FindData(h(), &byteCount, &block, 500, 3, 1, 200), block); },
             {58, 1, -56, 3, 500}},
            {"FindData 255",
             [&] { return Freed(FindData(h(), &byteCount, &block, 0, 3, 1, 255), block); },
             {58, 1, -1, 3, 0}},
            {"FindData 0x17F",
             [&] { return Freed(FindData(h(), &byteCount, &block, 0, 3, 1, 0x17F), block); },
             {58, 1, 127, 3, 0}},
            {"WriteData", [&] { return WriteData(h(), 3, &dataPointer, &count, 1, 255); }, {59, 1, -1, 0, 3}, data},
            {"IncSysFld", [&] { return IncSysFld(h(), 1, 2, 3, &count); }, {50, 1, 2, 3}},
            {"IncFld", [&] { return IncFld(h(), 1, 2, 3, 5, &recordPointer); }, {26, 1, 2, 3, 5}, record},
            {"GetNextId",
             [&] { return GetNextId(h(), idName.c_str(), &count); },
             {79, 0, 0, 0, 31},
             Text(idName.c_str())},
        });
    EXPECT_EQ(length, 5);  // the aliases never write their length
}

// The record is passed as a pointer to the caller's pointer. The bytes behind it are replaced,
// while the pointer itself must still point to the same buffer afterwards.
TEST_F(Records, CopyBackWritesTheRepliedRecordOverTheCallersAndNeverPastIt) {
    Bytes buffer(8, 0xEE);
    void* record = buffer.data();
    // Scripts are filed by opcode, here 4 for FindRec. Pattern(8, 1) is the bytes 1 to 8.
    server.Script(4, WithPayload(Pattern(8, 1)));
    ASSERT_EQ(FindRec(h(), 1, 2, 8, &record), 0);
    EXPECT_EQ(buffer, Pattern(8, 1));
    EXPECT_EQ(record, buffer.data());

    server.Script(26, WithPayload(Pattern(5, 9)));  // a shorter record covers its own bytes only
    ASSERT_EQ(IncFld(h(), 1, 2, 3, 8, &record), 0);
    // Bytes 9 to 13 from the short reply, then 6, 7 and 8 left from the FindRec before it.
    EXPECT_EQ(buffer, Pattern(5, 9) + Bytes({6, 7, 8}));

    // A longer record than declared, or a refusal: the buffer as it was.
    const Bytes before = buffer;
    // Nine bytes for a record declared as eight. The call fails as a whole: the first eight are
    // not copied either.
    server.Script(1, WithPayload(Pattern(9)));
    EXPECT_EQ(NewRec(h(), 1, 2, 8, &record), ResultBadLength);
    server.Script(26, WithPayload(Pattern(9)));
    EXPECT_EQ(IncFld(h(), 1, 2, 3, 8, &record), ResultBadLength);
    server.Script(3, Refused(7));
    EXPECT_EQ(ModRec(h(), 1, 2, 8, &record), 7);
    // Four bytes arrive but the header speaks of six. Six would fit the caller's eight, so it is
    // the disagreement with the payload that is refused, not the size of the buffer.
    ScriptedReply lying = WithPayload(Pattern(4));
    lying.dataLength = 6;  // more than the payload holds
    server.Script(2, lying);
    EXPECT_EQ(DelRec(h(), 1, 2, 8, &record), ResultBadLength);
    EXPECT_EQ(buffer, before);

    // No buffer with nothing to send is found once the reply is in.
    void* none = nullptr;
    // Forgets the requests made so far, so that the look after FindRec sees that call alone.
    server.Clear();
    // With a length of 0 there is no payload to read from the null buffer, so the request goes out
    // and the call fails afterwards. With a length of 8 the same null is refused before sending,
    // as the table of calls that send nothing shows.
    EXPECT_EQ(FindRec(h(), 1, 2, 0, &none), ResultNoMemory);
    EXPECT_TRUE(Sent());
    std::int32_t length = 8;
    // A missing length or record pointer is found before anything is sent, unlike the null buffer
    // above.
    EXPECT_EQ(New(h(), 1, 2, nullptr, &record, 0, 0), ResultNoMemory);
    EXPECT_EQ(Modify(h(), 1, 2, &length, nullptr, 0, 0), ResultNoMemory);
    EXPECT_FALSE(Sent());
}

TEST_F(Records, WalkingHandsTheRecordOverInANewBlock) {
    void* record = nullptr;
    // The block belongs to the caller from here on and is given back with FreePtr.
    server.Script(5, WithPayload(Pattern(10, 3)));
    ASSERT_EQ(FirstRec(h(), 1, 2, 0, &record), 0);
    EXPECT_EQ(BlockBytes(record, 10), Pattern(10, 3));
    EXPECT_EQ(FreePtr(record), 0);

    // Cleared first, so that a non-null value afterwards can only have come from this call.
    record = nullptr;
    ASSERT_EQ(NextRec(h(), 1, 2, 0, &record), 0);  // an empty record is an empty block
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(FreePtr(record), 0);

    // The variable's own address serves as a marker that no new block can equal. Finding it
    // unchanged proves that a refusal does not write the pointer. The status chosen is one of the
    // library's own codes, and it is passed on as it came.
    record = &record;
    server.Script(8, Refused(ResultBadHandle));
    EXPECT_EQ(PrevRec(h(), 1, 2, 0, &record), ResultBadHandle);
    EXPECT_EQ(record, &record);

    server.Script(6, WithPayload(Pattern(10)));
    // Makes the next counted allocation fail; 0 switches this off again, before anything else
    // allocates. The marker is still in place, so the null below shows that a lack of memory,
    // unlike a refusal, does write the pointer.
    zr::FailNthAllocation(1);
    EXPECT_EQ(LastRec(h(), 1, 2, 0, &record), ResultNoMemory);
    zr::FailNthAllocation(0);
    EXPECT_EQ(record, nullptr);
}

TEST_F(Records, SplitReadsCutThePayloadAtTheCallersKeyLength) {
    // FindRecEx: the key part over the caller's key, the rest in a block.
    Bytes key(4, 0xEE);
    std::int32_t restLength = -1;
    void* rest = nullptr;
    server.Script(33, WithPayload(Pattern(8, 1)));
    ASSERT_EQ(FindRecEx(h(), 1, 2, 3, key.data(), &restLength, &rest), 0);
    EXPECT_EQ(key, (Bytes{1, 2, 3, 0xEE}));
    // Eight bytes less the three of the key leave five, and the rest starts at byte value 1 + 3 =
    // 4.
    ASSERT_EQ(restLength, 5);
    EXPECT_EQ(BlockBytes(rest, 5), Pattern(5, 4));
    FreePtr(rest);

    server.Script(33, WithPayload(Pattern(3, 7)));  // the key alone: an empty rest
    ASSERT_EQ(FindRecEx(h(), 1, 2, 3, key.data(), &restLength, &rest), 0);
    EXPECT_EQ(restLength, 0);
    // A rest of no bytes is still a block, and the caller has to free it like any other.
    EXPECT_EQ(FreePtr(rest), 0);

    // The walking form: *keyLength is only read; with 0 the whole payload
    // is the rest.
    std::int32_t keyLength = 0;
    // The walking form has no key from the caller to write over, so it hands out two blocks. Even
    // a key of length 0 gets one, and both must be freed.
    void* keyBlock = nullptr;
    server.Script(34, WithPayload(Pattern(6, 2)));
    ASSERT_EQ(FirstRecEx(h(), 1, 2, &keyLength, &keyBlock, &restLength, &rest), 0);
    EXPECT_EQ(keyLength, 0);
    EXPECT_NE(keyBlock, nullptr);
    EXPECT_EQ(restLength, 6);
    EXPECT_EQ(BlockBytes(rest, 6), Pattern(6, 2));
    FreePtr(keyBlock);
    FreePtr(rest);

    // The payload is 2 to 7: a key length of 2 puts 2 and 3 in the key block and 4 to 7 in the
    // rest.
    keyLength = 2;
    server.Script(36, WithPayload(Pattern(6, 2)));
    ASSERT_EQ(NextRecEx(h(), 1, 2, &keyLength, &keyBlock, &restLength, &rest), 0);
    EXPECT_EQ(BlockBytes(keyBlock, 2), Pattern(2, 2));
    EXPECT_EQ(BlockBytes(rest, 4), Pattern(4, 4));
    FreePtr(keyBlock);
    FreePtr(rest);
}

TEST_F(Records, ASplitReadThatFailsHandsOverNoBlock) {
    Bytes key(3, 0xEE);
    std::int32_t keyLength = 3;
    std::int32_t restLength = -1;
    // Both pointers hold their own address as a marker, and the length holds -1, so that a write
    // by a failing call would show.
    void* rest = &rest;
    void* keyBlock = &keyBlock;

    // Shorter than the key part, or refused: nothing written at all.
    for (const ScriptedReply& reply : {WithPayload(Pattern(2)), Refused(5)}) {
        // FindRecEx sends opcode 33 and LastRecEx 35, so each gets the same faulty reply.
        server.Script(33, reply);
        server.Script(35, reply);
        // The short reply has status 0, so the library has to find the fault itself: two bytes
        // cannot hold a key of three. A refusal gives its own status, 5.
        const std::int32_t expected = reply.status ? reply.status : ResultBadLength;
        EXPECT_EQ(FindRecEx(h(), 1, 2, 3, key.data(), &restLength, &rest), expected);
        EXPECT_EQ(LastRecEx(h(), 1, 2, &keyLength, &keyBlock, &restLength, &rest), expected);
        EXPECT_EQ(key, Bytes(3, 0xEE));
        EXPECT_EQ(restLength, -1);
        EXPECT_EQ(rest, &rest);
        EXPECT_EQ(keyBlock, &keyBlock);
    }

    // Without memory for a block: neither is handed over; the rest's length
    // is told all the same. A reply that fits the receive buffer needs no
    // memory of its own, so the allocations counted here are the two blocks.
    for (int nth : {1, 2}) {
        // Nine bytes with a key length of 3: the length of the rest is 9 - 3 = 6, whichever of the
        // two blocks fails.
        server.Script(37, WithPayload(Pattern(9)));
        zr::FailNthAllocation(nth);
        EXPECT_EQ(PrevRecEx(h(), 1, 2, &keyLength, &keyBlock, &restLength, &rest), ResultNoMemory) << nth;
        zr::FailNthAllocation(0);
        EXPECT_EQ(rest, nullptr);
        EXPECT_EQ(keyBlock, nullptr);
        EXPECT_EQ(restLength, 6);
    }
    server.Script(33, WithPayload(Pattern(9)));
    // Here the rest is the only block, so failing the first allocation is enough. The caller's key
    // must keep its 0xEE bytes although the key part of the reply had arrived.
    zr::FailNthAllocation(1);
    EXPECT_EQ(FindRecEx(h(), 1, 2, 3, key.data(), &restLength, &rest), ResultNoMemory);
    zr::FailNthAllocation(0);
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(key, Bytes(3, 0xEE));
}

TEST_F(Records, CountsAndWordsComeFromTheReplyHeader) {
    std::int32_t count = -1;
    // The two words differ on purpose: a count of 42 was read from param3 and one of 17 from
    // dataLength. There is no payload, so these calls must also accept a dataLength with nothing
    // behind it.
    ScriptedReply counted;
    counted.param3 = 42;
    counted.dataLength = 17;
    for (std::int32_t opcode : {42, 47, 51, 50, 59, 79}) server.Script(opcode, counted);
    const Bytes key = Pattern(2);
    const void* data = key.data();
    EXPECT_EQ(GetCount(h(), 1, 2, &count), 0);
    EXPECT_EQ(count, 42);
    // Reset before the next call, which expects 42 again and would otherwise pass on the old
    // value.
    count = -1;
    EXPECT_EQ(GetConditionedCount(h(), 1, 2, &count, 2, key.data(), key.data(), 3), 0);
    EXPECT_EQ(count, 42);
    count = -1;
    EXPECT_EQ(GetRecSize(h(), 1, 2, &count), 0);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(IncSysFld(h(), 1, 2, 3, &count), 0);
    EXPECT_EQ(count, 17);  // the dataLength word, not a payload
    count = -1;
    EXPECT_EQ(WriteData(h(), 2, &data, &count, 1, 2), 0);
    EXPECT_EQ(count, 42);
    count = -1;
    EXPECT_EQ(GetNextId(h(), "orders", &count), 0);
    EXPECT_EQ(count, 42);

    // A refusal leaves the words, but for the conditioned count, which is 0.
    for (std::int32_t opcode : {42, 50, 59, 79}) server.Script(opcode, Refused(9));
    ScriptedReply refusedWithWord = Refused(9);
    // Three outcomes can be told apart: -1 would mean untouched, 55 the word taken from the
    // refusal, and 0 is the expected one.
    refusedWithWord.param3 = 55;  // the count word of a refusal is not taken
    server.Script(47, refusedWithWord);
    // Set once for the four refused calls that follow: if one of them wrote the count, the check
    // after them would not find -1.
    count = -1;
    EXPECT_EQ(GetCount(h(), 1, 2, &count), 9);
    EXPECT_EQ(IncSysFld(h(), 1, 2, 3, &count), 9);
    EXPECT_EQ(WriteData(h(), 2, &data, &count, 1, 2), 9);
    EXPECT_EQ(GetNextId(h(), "orders", &count), 9);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(GetConditionedCount(h(), 1, 2, &count, 2, key.data(), key.data(), 3), 9);
    EXPECT_EQ(count, 0);

    // A failed exchange leaves it alone too.
    count = -1;
    // The connection closes after 20 bytes, so no complete reply exists. The count is set to 0
    // only when a whole reply refuses the call; here it keeps its -1. The case stands last because
    // the connection is gone afterwards.
    ScriptedReply cut;
    cut.closeAfterBytes = 20;
    server.Script(47, cut);
    EXPECT_EQ(GetConditionedCount(h(), 1, 2, &count, 2, key.data(), key.data(), 3), ResultBadLength);
    EXPECT_EQ(count, -1);
}

// The same variable carries the key's length in and the list's length out, so a caller who repeats
// a call has to set it again.
TEST_F(Records, ListsReplaceTheByteCountWithTheirLength) {
    const Bytes keys = Pattern(4);
    const void* key = keys.data();
    std::uint32_t byteCount = 2;
    void* list = nullptr;
    server.Script(111, WithPayload(Pattern(7, 5)));
    // Two keys of 2 bytes each, taken from the one four-byte pattern. The count goes in as 2 and
    // comes back as 7, the size of the list.
    ASSERT_EQ(FindBetween(h(), 1, 2, keys.data(), keys.data() + 2, &list, 3, &byteCount), 0);
    EXPECT_EQ(byteCount, 7u);
    EXPECT_EQ(BlockBytes(list, 7), Pattern(7, 5));
    FreePtr(list);

    byteCount = 4;
    server.Script(10, WithPayload({}));
    ASSERT_EQ(FindGreater(h(), &byteCount, &key, &list, 1, 2, 3), 0);  // an empty list
    EXPECT_EQ(byteCount, 0u);
    EXPECT_EQ(FreePtr(list), 0);

    // The length is reported even when the block for the list cannot be had: 99 becomes 300 while
    // the list is null. A caller must go by the result and not by the count.
    byteCount = 99;
    server.Script(58, WithPayload(Pattern(300)));
    zr::FailNthAllocation(1);
    EXPECT_EQ(FindData(h(), &byteCount, &list, 0, 1, 2, 3), ResultNoMemory);
    zr::FailNthAllocation(0);
    EXPECT_EQ(byteCount, 300u);
    EXPECT_EQ(list, nullptr);

    // A refusal, by contrast, leaves both the count and the pointer as they were.
    byteCount = 99;
    list = &list;
    server.Script(31, Refused(4));
    EXPECT_EQ(GetList(h(), 1, 2, &byteCount, &list), 4);
    EXPECT_EQ(byteCount, 99u);
    EXPECT_EQ(list, &list);
}

// Arguments that can be judged without the server have to fail before a request goes out. The
// codes differ by kind: ResultNoMemory for missing pointers and impossible lengths, others for
// database numbers, counter names and handles.
TEST_F(Records, CallsThatCannotBeMadeSendNothing) {
    Bytes buffer(8);
    void* record = buffer.data();
    void* none = nullptr;
    void* block = nullptr;
    std::int32_t restLength = 0;
    std::int32_t count = 0;
    std::int32_t negative = -1;
    // Read as a signed 32-bit length this is negative, so it is refused like the -1 of the other
    // rows.
    std::uint32_t huge = 0x80000000u;
    std::uint32_t half = 0x40000000u;  // twice this no longer fits
    std::uint32_t three = 3;
    const Bytes key = Pattern(3);
    const void* keyPointer = key.data();
    const void* nullKey = nullptr;
    // The limits seen from outside: OpenDb takes 0 to 24, so -1 and 25 fail, and a counter name of
    // 31 characters is too long while the 30 of the request table pass.
    const ExpectedCall cases[] = {
        {"NewRec negative", [&] { return NewRec(h(), 1, 2, -1, &record); }, ResultNoMemory},
        {"NewRec no record", [&] { return NewRec(h(), 1, 2, 8, nullptr); }, ResultNoMemory},
        {"FindRec no buffer", [&] { return FindRec(h(), 1, 2, 8, &none); }, ResultNoMemory},
        {"IncFld negative", [&] { return IncFld(h(), 1, 2, 3, -1, &record); }, ResultNoMemory},
        {"FirstRec no record", [&] { return FirstRec(h(), 1, 2, 8, nullptr); }, ResultNoMemory},
        {"FindRecEx negative", [&] { return FindRecEx(h(), 1, 2, -1, buffer.data(), &restLength, &block); },
         ResultNoMemory},
        {"FindRecEx no key", [&] { return FindRecEx(h(), 1, 2, 3, nullptr, &restLength, &block); }, ResultNoMemory},
        {"FindRecEx no rest", [&] { return FindRecEx(h(), 1, 2, 3, buffer.data(), &restLength, nullptr); },
         ResultNoMemory},
        {"NextRecEx negative", [&] { return NextRecEx(h(), 1, 2, &negative, &block, &restLength, &block); },
         ResultNoMemory},
        {"NextRecEx no length", [&] { return NextRecEx(h(), 1, 2, nullptr, &block, &restLength, &block); },
         ResultNoMemory},
        {"NextRecEx no key block", [&] { return NextRecEx(h(), 1, 2, &count, nullptr, &restLength, &block); },
         ResultNoMemory},
        {"GetAllRec no count", [&] { return GetAllRec(h(), 1, 2, nullptr, &block); }, ResultNoMemory},
        {"FindByKey negative", [&] { return FindByKey(h(), 1, 2, -1, key.data(), 3, &block); }, ResultNoMemory},
        {"FindByKey no record", [&] { return FindByKey(h(), 1, 2, 3, key.data(), 3, nullptr); }, ResultNoMemory},
        {"GetCount no count", [&] { return GetCount(h(), 1, 2, nullptr); }, ResultNoMemory},
        {"GetConditionedCount negative",
         [&] { return GetConditionedCount(h(), 1, 2, &count, -1, key.data(), key.data(), 3); }, ResultNoMemory},
        {"GetConditionedCount doubled",
         [&] { return GetConditionedCount(h(), 1, 2, &count, 0x40000000, key.data(), key.data(), 3); }, ResultNoMemory},
        {"GetConditionedCount no key",
         [&] { return GetConditionedCount(h(), 1, 2, &count, 3, key.data(), nullptr, 3); }, ResultNoMemory},
        {"FindList huge", [&] { return FindList(h(), &huge, &keyPointer, &block, 1, 2, 3); }, ResultNoMemory},
        {"FindList no key", [&] { return FindList(h(), &three, nullptr, &block, 1, 2, 3); }, ResultNoMemory},
        {"FindList null key", [&] { return FindList(h(), &three, &nullKey, &block, 1, 2, 3); }, ResultNoMemory},
        {"FindList no count", [&] { return FindList(h(), nullptr, &keyPointer, &block, 1, 2, 3); }, ResultNoMemory},
        {"FindBetween doubled", [&] { return FindBetween(h(), 1, 2, key.data(), key.data(), &block, 3, &half); },
         ResultNoMemory},
        {"FindBetween no list", [&] { return FindBetween(h(), 1, 2, key.data(), key.data(), nullptr, 3, &three); },
         ResultNoMemory},
        {"FindData no count", [&] { return FindData(h(), nullptr, &block, 0, 1, 2, 3); }, ResultNoMemory},
        {"WriteData negative", [&] { return WriteData(h(), -1, &keyPointer, &count, 1, 2); }, ResultNoMemory},
        {"WriteData no data", [&] { return WriteData(h(), 3, nullptr, &count, 1, 2); }, ResultNoMemory},
        {"IncSysFld no value", [&] { return IncSysFld(h(), 1, 2, 3, nullptr); }, ResultNoMemory},
        {"OpenDbExA no name", [&] { return OpenDbExA(h(), 1, nullptr, 1); }, ResultNoMemory},
        {"OpenDb below", [&] { return OpenDb(h(), -1); }, ResultBadArgument},
        {"OpenDb above", [&] { return OpenDb(h(), 25); }, ResultBadArgument},
        {"GetNextId none", [&] { return GetNextId(h(), nullptr, &count); }, ResultNameMissing},
        {"GetNextId empty", [&] { return GetNextId(h(), "", &count); }, ResultNameMissing},
        {"GetNextId 31", [&] { return GetNextId(h(), std::string(31, 'n').c_str(), &count); }, ResultNameTooLong},
        {"CloseDb bad handle", [&] { return CloseDb(h() + 1, 1); }, ResultBadHandle},
    };
    for (const ExpectedCall& c : cases) {
        // The call has to come before the look at the server, and that look also clears the list
        // for the next row.
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_FALSE(Sent()) << c.name;
    }
    // The buffer lent to several of these calls must still be all zeros.
    EXPECT_EQ(buffer, Bytes(8));
}

TEST_F(Records, CounterNamesAreCheckedBeforeTheConnectionAndFreeTheLock) {
    std::int32_t idle = -1;
    // This handle is created but never logged in, so the order of the checks shows in the result:
    // a name that is too long is reported although there is no connection either, and only a good
    // name gets as far as ResultNotConnected.
    ASSERT_EQ(CreateDbHandler(&idle), 0);
    std::int32_t id = -1;
    EXPECT_EQ(GetNextId(idle, std::string(40, 'n').c_str(), &id), ResultNameTooLong);
    EXPECT_EQ(GetNextId(idle, "n", &id), ResultNotConnected);
    EXPECT_EQ(id, -1);
    // The lock is free again at once: another thread is not kept waiting.
    std::int32_t fromOtherThread = 0;
    // Asked from a second thread because a lock left behind by the failed calls would hold up
    // other threads. ResultNotSupported is the call's own answer, so it got through.
    std::thread([&] { fromOtherThread = GetUserCount(); }).join();
    EXPECT_EQ(fromOtherThread, ResultNotSupported);
    // Giving up a handle that never had a connection reports just that, so 0 would be wrong here.
    EXPECT_EQ(FreeDbHandler(idle), ResultNotConnected);
}

TEST_F(Records, OpenDbNamesEachNumberOfItsTable) {
    // Both ends of the range, and 9 for the leading zero in "db09".
    for (std::int32_t number : {0, 9, 24}) {
        server.Clear();
        ASSERT_EQ(OpenDb(h(), number), 0);
        char name[8];
        std::snprintf(name, sizeof name, "db%02d", number);
        ASSERT_EQ(server.Requests().size(), 1u);
        // Compares the whole request byte for byte, built for this session, and not just its
        // words.
        EXPECT_EQ(server.Requests()[0].bytes, connected.session.Request({15, number, 0, 1, 5}, Text(name)));
    }
}

TEST_F(Records, EveryFailedAllocationIsReportedAndLeavesNothingBehind) {
    const Bytes keys = Pattern(4);
    const void* key = keys.data();
    std::uint32_t byteCount = 0;
    std::int32_t keyLength = 2;
    std::int32_t restLength = 0;
    void* keyBlock = nullptr;
    void* rest = nullptr;
    // The opcode serves twice: to script the reply, and to tell which call hands out a key block
    // as well.
    struct Case {
        const char* name;
        std::int32_t opcode;
        std::function<std::int32_t()> call;
    };
    const Case cases[] = {
        {"FirstRecEx", 34, [&] { return FirstRecEx(h(), 1, 2, &keyLength, &keyBlock, &restLength, &rest); }},
        {"FindList", 9,
         [&] {
             // Set on every attempt, because a failed one has already replaced it with the length
             // of the reply, 9.
             byteCount = 4;
             return FindList(h(), &byteCount, &key, &rest, 1, 2, 3);
         }},
        {"FindByKey", 43, [&] { return FindByKey(h(), 1, 2, 4, keys.data(), 3, &rest); }},
    };
    for (const Case& c : cases) {
        // Fails the first allocation, then the second, and so on, until the call succeeds because
        // it makes fewer than nth. A call that makes two fails for 1 and 2 and passes at 3. The
        // check against 10 ends the loop if success never comes.
        for (int nth = 1;; ++nth) {
            server.Script(c.opcode, WithPayload(Pattern(9)));
            // Non-null markers, so that the null found after a failure was written by this very
            // attempt.
            keyBlock = rest = &rest;
            zr::FailNthAllocation(nth);
            const std::int32_t result = c.call();
            // Switched off before the checks, which may allocate themselves.
            zr::FailNthAllocation(0);
            if (result == 0) {
                FreePtr(rest);
                // Only FirstRecEx fills the key block. For the other rows it still holds the
                // marker, the address of a local variable, which must not be passed to FreePtr.
                if (c.opcode == 34) FreePtr(keyBlock);
                break;
            }
            EXPECT_EQ(result, ResultNoMemory) << c.name << " " << nth;
            EXPECT_EQ(rest, nullptr) << c.name << " " << nth;
            ASSERT_LT(nth, 10) << c.name;
        }
        // The handle goes on in step.
        EXPECT_EQ(DefineKey(h(), 1, 2, 3), 0) << c.name;
    }
}

}  // namespace
