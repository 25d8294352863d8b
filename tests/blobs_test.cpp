// Blobs: what each entry point sends and what its caller gets back.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

class Blobs : public OnConnectedHandle {};

// The forms without Ex send 13 in the word where the Ex forms send the caller's own number:
// FindBlob(h, 5) gives {44, 13, 0, 5}, while FindBlobEx(h, 7, 5) gives {44, 7, 0, 5}. OpenBlob
// counts the terminating zero, so "abc" has length 4 and an empty name still sends one byte.
TEST_F(Blobs, EachEntryPointSendsItsRequest) {
    const Bytes data = Pattern(5, 0x30);
    std::uint32_t count = 0;
    void* block = nullptr;
    std::int32_t p3 = 0;
    struct Case {
        const char* name;
        std::function<std::int32_t()> call;
        Words words;
        Bytes payload;
    };
    const Case cases[] = {
        {"FindBlob", [&] { return FindBlob(h(), 5, &count, &block); }, {44, 13, 0, 5}, {}},
        {"FindBlobEx", [&] { return FindBlobEx(h(), 7, 5, &count, &block); }, {44, 7, 0, 5}, {}},
        {"DelBlob", [&] { return DelBlob(h(), 9); }, {46, 13, 0, 9}, {}},
        {"DelBlobEx", [&] { return DelBlobEx(h(), -3, 9); }, {46, -3, 0, 9}, {}},
        {"NewBlob empty", [&] { return NewBlob(h(), &p3, 0, data.data()); }, {45, 13, 0, 0, 0}, {}},
        {"NewBlob", [&] { return NewBlob(h(), &p3, 5, data.data()); }, {45, 13, 0, 0, 5}, data},
        {"NewBlobEx", [&] { return NewBlobEx(h(), 8, &p3, 3, data.data()); }, {45, 8, 0, 0, 3}, Pattern(3, 0x30)},
        {"OpenBlob empty", [&] { return OpenBlob(h(), 4, ""); }, {82, 4, 0, 0, 1}, {0}},
        {"OpenBlob", [&] { return OpenBlob(h(), 4, "abc"); }, {82, 4, 0, 0, 4}, Text("abc")},
    };
    // Clearing the server first makes the count of one request apply to this case alone. The
    // lambdas share count, block and p3, so a block is freed and nulled before the next case to
    // keep it from being freed twice.
    for (const Case& c : cases) {
        server.Clear();
        EXPECT_EQ(c.call(), 0) << c.name;
        ASSERT_EQ(connected.Requests().size(), 1u) << c.name;
        EXPECT_EQ(connected.Requests()[0], connected.session.Request(c.words, c.payload)) << c.name;
        if (block) FreePtr(block);
        block = nullptr;
    }
}

// Both calls use opcode 44, so the two scripted replies are consumed in order: 300 bytes first,
// then nothing.
TEST_F(Blobs, FindHandsTheBlobOutInANewBlock) {
    ScriptedReply answer;
    answer.payload = Pattern(300, 7);
    server.Script(44, answer);
    server.Script(44, ScriptedReply{});  // empty blob
    std::uint32_t count = 0;
    void* block = nullptr;
    ASSERT_EQ(FindBlob(h(), 1, &count, &block), 0);
    ASSERT_EQ(count, 300u);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + count), answer.payload);
    EXPECT_EQ(FreePtr(block), 0);

    // Starting from 9 and null shows that the call wrote both values. An empty blob still yields a
    // block, which the caller must free.
    count = 9;
    block = nullptr;
    ASSERT_EQ(FindBlobEx(h(), 2, 3, &count, &block), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(FreePtr(block), 0);
}

// NewBlob and NewBlobEx share opcode 45 and take the replies in turn. The first moves p3 from -1
// to 4242; the second is refused with status 17, so its 99 must not replace the 4242.
TEST_F(Blobs, NewHandsBackParam3OnSuccessOnly) {
    ScriptedReply created;
    created.param3 = 4242;
    server.Script(45, created);
    ScriptedReply refused;
    refused.status = 17;
    refused.param3 = 99;
    server.Script(45, refused);
    const Bytes data = Pattern(10);
    std::int32_t p3 = -1;
    EXPECT_EQ(NewBlob(h(), &p3, 10, data.data()), 0);
    EXPECT_EQ(p3, 4242);
    EXPECT_EQ(NewBlobEx(h(), 2, &p3, 10, data.data()), 17);
    EXPECT_EQ(p3, 4242);
}

TEST_F(Blobs, ServerStatusesPassThroughAndLeaveOutArgumentsAlone) {
    for (std::int32_t status : {1, static_cast<int>(ResultBadHandle), -5}) {
        ScriptedReply refused;
        refused.status = status;
        refused.payload = Pattern(4);
        refused.dataLength = 1000;  // words beside a refusal mean nothing
        // Each round makes one call per opcode, so one scripted refusal for each is enough.
        for (std::int32_t opcode : {44, 46, 82}) server.Script(opcode, refused);
        std::uint32_t count = 77;
        // Pointing block at count gives it a recognizable non-null value, so a call that nulled or
        // replaced it would show.
        void* block = &count;
        EXPECT_EQ(FindBlobEx(h(), 1, 2, &count, &block), status);
        EXPECT_EQ(count, 77u);
        EXPECT_EQ(block, &count);
        EXPECT_EQ(DelBlob(h(), 1), status);
        EXPECT_EQ(OpenBlob(h(), 1, "x"), status);
    }
}

TEST_F(Blobs, BadHandlesSendNothing) {
    std::uint32_t count = 0;
    void* block = nullptr;
    std::int32_t p3 = 0;
    const char data[] = "x";
    for (std::int32_t handle : {-1, 256, h() + 1}) {
        EXPECT_EQ(FindBlob(handle, 1, &count, &block), ResultBadHandle);
        EXPECT_EQ(FindBlobEx(handle, 1, 1, &count, &block), ResultBadHandle);
        EXPECT_EQ(NewBlob(handle, &p3, 1, data), ResultBadHandle);
        EXPECT_EQ(NewBlobEx(handle, 1, &p3, 1, data), ResultBadHandle);
        EXPECT_EQ(DelBlob(handle, 1), ResultBadHandle);
        EXPECT_EQ(DelBlobEx(handle, 1, 1), ResultBadHandle);
        EXPECT_EQ(OpenBlob(handle, 1, data), ResultBadHandle);
    }
    EXPECT_TRUE(connected.Requests().empty());
}

TEST_F(Blobs, A64MiBBlobTravelsIntactBothWays) {
    const Bytes blob = Pattern(64u << 20, 11);
    std::int32_t p3 = 0;
    ASSERT_EQ(NewBlob(h(), &p3, static_cast<std::int32_t>(blob.size()), blob.data()), 0);
    ASSERT_TRUE(server.WaitForRequests(1));
    const std::vector<Bytes> requests = server.RequestsWithOpcode(45);
    ASSERT_EQ(requests.size(), 1u);
    // The 56 bytes are the header in front of the payload: 67,108,864 + 56 = 67,108,920. This has
    // to be an ASSERT, because the comparison below would read past a shorter request.
    ASSERT_EQ(requests[0].size(), blob.size() + 56);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), requests[0].begin() + 56));

    ScriptedReply answer;
    answer.payload = blob;
    server.Script(44, answer);
    std::uint32_t count = 0;
    void* block = nullptr;
    ASSERT_EQ(FindBlob(h(), p3, &count, &block), 0);
    ASSERT_EQ(count, blob.size());
    EXPECT_EQ(std::memcmp(block, blob.data(), blob.size()), 0);
    EXPECT_EQ(FreePtr(block), 0);
}

}  // namespace
