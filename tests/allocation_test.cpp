// Every entry point with each of its allocations failing in turn: the Nth
// allocation of the call fails, for N = 1, 2, ... until the call makes fewer
// than N and succeeds. Each failure must give ResultNoMemory, leak nothing,
// hand the caller no block and leave its buffers as they were, and leave the
// handle answering the next call.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "base/memory.h"
#include "entry_runner.h"
#include "frame/handler_table.h"
#include "scripted_sockets.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

struct ExportEntry {
    const char* name;
    int ordinal;
    int argumentBytes;
};

const ExportEntry kExports[] = {
#include ZR_EXPORT_TABLE
};

TEST(EntryPointTable, HoldsEveryExportOnce) {
    std::set<std::string> exported, listed;
    for (const ExportEntry& entry : kExports) exported.insert(entry.name);
    for (const EntryPoint& entry : EntryPoints()) EXPECT_TRUE(listed.insert(entry.name).second) << entry.name;
    EXPECT_EQ(listed, exported);
    EXPECT_EQ(EntryPoints().size(), 124u);
}

// What the out-argument words held after a call.
struct Outs {
    std::uint32_t sizes[2];
    std::int32_t words[3];
};

Outs OutsOf(const CallArguments& a) { return {{a.sizes[0], a.sizes[1]}, {a.words[0], a.words[1], a.words[2]}}; }

// A word after a failure: as it was, zero, or what success writes there (a
// length or count that the library reports before a block fails).
template <class T>
bool Allowed(T after, T before, T success) {
    return after == before || after == T{0} || after == success;
}

class EveryAllocation : public ::testing::TestWithParam<std::int32_t> {
protected:
    // A small receive buffer keeps every reply payload in memory of its own,
    // which is one more allocation to fail.
    void SetUp() override {
        sockets.receiveBufferSize = GetParam();
        runner = std::make_unique<EntryRunner>(server);
    }

    ScriptedSockets sockets;
    StandInServer server;
    std::unique_ptr<EntryRunner> runner;
};

TEST_P(EveryAllocation, FailsCleanlyInEveryEntryPoint) {
    int entries = 0, failures = 0;
    for (const EntryPoint& entry : EntryPoints()) {
        const std::int32_t handles = zr::Process().liveHandleCount;

        // Once without failures: what success writes.
        CallArguments plain;
        runner->Arrange(entry, plain);
        const std::int32_t expected = runner->Success(entry, plain);
        ASSERT_EQ(entry.call(plain), expected) << entry.name;
        const Outs success = OutsOf(plain);
        runner->Clean(entry, plain, expected);

        ++entries;
        for (int nth = 1;; ++nth) {
            ASSERT_LT(nth, 50) << entry.name;
            const long live = zr::LiveAllocations();
            CallArguments a;
            runner->Arrange(entry, a);
            const Bytes bytes = a.bytes.Contents();
            const Bytes sink = a.sink.Contents();
            const Bytes record = a.record.Contents();
            const Outs before = OutsOf(a);

            zr::FailNthAllocation(nth);
            const std::int32_t result = entry.call(a);
            const bool reached = !zr::AllocationFailurePending();
            zr::FailNthAllocation(0);

            if (!reached) {
                EXPECT_EQ(result, expected) << entry.name << " allocation " << nth;
                runner->Clean(entry, a, result);
                EXPECT_EQ(zr::LiveAllocations(), live) << entry.name << " allocation " << nth;
                break;
            }
            ++failures;
            EXPECT_EQ(result, ResultNoMemory) << entry.name << " allocation " << nth;
            for (void* block : a.blocks) {
                EXPECT_TRUE(block == kUntouchedBlock || block == nullptr) << entry.name << " allocation " << nth;
            }
            EXPECT_EQ(a.bytes.Contents(), bytes) << entry.name << " allocation " << nth;
            EXPECT_EQ(a.sink.Contents(), sink) << entry.name << " allocation " << nth;
            if (!(entry.flags & kStampsRecord)) EXPECT_EQ(a.record.Contents(), record) << entry.name;
            for (int i = 0; i < 2; ++i) {
                EXPECT_TRUE(Allowed(a.sizes[i], before.sizes[i], success.sizes[i]))
                    << entry.name << " allocation " << nth << " size " << i << ": " << a.sizes[i];
            }
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(Allowed(a.words[i], before.words[i], success.words[i]))
                    << entry.name << " allocation " << nth << " word " << i << ": " << a.words[i];
            }
            if (runner->LeavesHandle(entry)) {
                // An unconnected handle connects now; a connected one answers in step.
                if (entry.arrangement == Arrangement::Unconnected) {
                    EXPECT_EQ(Connect(a.handle, a.address.c_str()), 0) << entry.name << " allocation " << nth;
                }
                EXPECT_EQ(runner->Answer(a.handle), EntryRunner::kAnswered) << entry.name << " allocation " << nth;
            }
            runner->Clean(entry, a, result);
            EXPECT_EQ(zr::LiveAllocations(), live) << entry.name << " allocation " << nth;
            EXPECT_EQ(zr::Process().liveHandleCount, handles) << entry.name << " allocation " << nth;
        }
        EXPECT_EQ(zr::Process().liveHandleCount, handles) << entry.name;
    }
    std::printf("receive buffer %d: %d entry points, %d failed allocations\n", GetParam(), entries, failures);
    RecordProperty("entryPoints", entries);
    RecordProperty("failedAllocations", failures);
}

// The socket's own receive buffer, and one that holds a header and 8 bytes.
INSTANTIATE_TEST_SUITE_P(ReceiveBuffers, EveryAllocation, ::testing::Values(0, 64));

}  // namespace
