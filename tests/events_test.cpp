// Events: the queue itself, and the three entry points, which never have an
// event to deliver.
#include <gtest/gtest.h>

#include "transport/event_queue.h"
#include "fixtures.h"
#include "frame/handler_table.h"
#include "base/memory.h"
#include "transport/connection.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

// The seed alone tells records apart, so a popped or drained record can be compared byte for byte
// with a freshly built one.
Bytes Record(std::uint8_t seed) { return Pattern(zr::kEventRecordSize, seed); }

TEST(EventQueue, KeepsRecordsInOrderAndDrainsThemIntoOneBlock) {
    zr::EventQueue queue;
    ASSERT_FALSE(queue.OutOfMemory());
    std::uint8_t out[zr::kEventRecordSize];
    // Pop returns true when it has nothing to give, and raises the OutOfMemory flag although no
    // allocation failed; the next successful Push clears it.
    EXPECT_TRUE(queue.Pop(out));  // nothing queued
    EXPECT_TRUE(queue.OutOfMemory());

    for (std::uint8_t seed : {10, 20, 30}) queue.Push(Record(seed).data());
    EXPECT_EQ(queue.Count(), 3);
    EXPECT_FALSE(queue.OutOfMemory());
    ASSERT_FALSE(queue.Pop(out));
    EXPECT_EQ(Bytes(out, out + sizeof out), Record(10));
    // Pushed after a Pop, so the drain has to yield 20, 30, 40: the first record is gone and the
    // new one stands last.
    queue.Push(Record(40).data());

    void* block = nullptr;
    std::int32_t count = 0;
    EXPECT_FALSE(queue.Drain(&block, &count));
    // Drain counts bytes, not records. The check is fatal because the comparison below reads that
    // many bytes from the block.
    ASSERT_EQ(count, 3 * zr::kEventRecordSize);
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    Bytes expected = Record(20);
    for (std::uint8_t seed : {30, 40}) {
        const Bytes next = Record(seed);
        expected.insert(expected.end(), next.begin(), next.end());
    }
    EXPECT_EQ(Bytes(bytes, bytes + count), expected);
    EXPECT_EQ(queue.Count(), 0);
    // The drained block belongs to the caller, who gives it back through FreePtr.
    EXPECT_EQ(FreePtr(block), 0);

    // Emptied, it takes records again in its kept node.
    queue.Push(Record(50).data());
    ASSERT_FALSE(queue.Pop(out));
    EXPECT_EQ(Bytes(out, out + sizeof out), Record(50));
}

TEST(EventQueue, WithoutMemoryItStaysAsItWas) {
    zr::EventQueue queue;
    queue.Push(Record(1).data());
    for (int nth : {1, 2}) {  // the record's copy, then its node
        // Armed right before the Push and disarmed with 0 right after, so the failure hits that
        // call and not the checks.
        zr::FailNthAllocation(nth);
        queue.Push(Record(2).data());
        zr::FailNthAllocation(0);
        EXPECT_TRUE(queue.OutOfMemory());
        EXPECT_EQ(queue.Count(), 1);
    }
    // Points at itself to start with, so a null afterwards proves that the failed Drain wrote it.
    void* block = &block;
    std::int32_t count = 0;
    zr::FailNthAllocation(1);
    EXPECT_TRUE(queue.Drain(&block, &count));
    zr::FailNthAllocation(0);
    EXPECT_EQ(block, nullptr);

    zr::FailNthAllocation(1);
    // The constructor allocates too. When that fails the object can still be used, but it reports
    // OutOfMemory and its Drain fails.
    zr::EventQueue starved;
    zr::FailNthAllocation(0);
    EXPECT_TRUE(starved.OutOfMemory());
    EXPECT_TRUE(starved.Drain(&block, &count));
}

class Events : public ::testing::Test {
protected:
    // If this fails, the test body is skipped but TearDown still runs, with handle at -1, which
    // FreeDbHandler refuses.
    void SetUp() override { ASSERT_EQ(CreateDbHandler(&handle), 0); }
    void TearDown() override { FreeDbHandler(handle); }
    std::int32_t handle = -1;
};

TEST_F(Events, ThereAreNeverAnyEvents) {
    void* block = &block;
    std::int32_t count = 5;
    EXPECT_EQ(GetEvents(handle, &block, &count), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(SetEventPtr(handle, &block), 0);
    EXPECT_EQ(SetEventPtr(handle, nullptr), 0);
    // The null pointer passed last does not take the mark back.
    EXPECT_EQ(zr::Process().table[handle].connection->eventsRequested, 1);
    // A cookie may be a pointer, whole on 64-bit Windows too.
    for (std::intptr_t cookie : {std::intptr_t{0}, std::intptr_t{-1}, std::intptr_t{123456},
                                 reinterpret_cast<std::intptr_t>(&block)}) {
        EXPECT_EQ(SetEventCookie(handle, cookie), 0);
    }

    block = &block;
    count = 5;
    EXPECT_EQ(GetEvents(handle, &block, &count), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(Events, BadHandlesAndMissingMemoryAreReported) {
    void* block = &block;
    std::int32_t count = 5;
    EXPECT_EQ(GetEvents(256, &block, &count), ResultBadHandle);
    EXPECT_EQ(SetEventPtr(handle + 1, nullptr), ResultBadHandle);
    EXPECT_EQ(SetEventCookie(-1, 0), ResultBadHandle);
    // A refused handle leaves the outputs alone, whereas the failed allocation below clears them.
    EXPECT_EQ(block, &block);
    EXPECT_EQ(count, 5);

    zr::FailNthAllocation(1);  // the call's own queue
    EXPECT_EQ(GetEvents(handle, &block, &count), ResultNoMemory);
    zr::FailNthAllocation(0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetEvents(handle, nullptr, &count), ResultNoMemory);
}

}  // namespace
