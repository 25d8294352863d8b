// Many threads at once: on handles of their own, and sharing one handle
// through the locked entry points. Each call must get its own reply back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 100;

// CreateBlobStream sends its word and takes the reply's back; the stand-in
// server echoes it, so a reply that went to another call shows. A blob
// search on the same handle in between must find an empty block.
int CallsAnsweredInStep(std::int32_t handle, int thread) {
    int answered = 0;
    for (int i = 0; i < kCallsPerThread; ++i) {
        std::int32_t word = thread * 100000 + i;
        const std::int32_t sent = word;
        if (CreateBlobStream(handle, thread, &word) == 0 && word == sent) ++answered;
        std::uint32_t size = 77;
        void* block = nullptr;
        if (FindBlobEx(handle, thread, i, &size, &block) == 0 && size == 0 && block) ++answered;
        if (block) FreePtr(block);
    }
    return answered;
}

void RunThreads(const std::vector<std::int32_t>& handles) {
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { answered += CallsAnsweredInStep(handles[t % handles.size()], t); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), kThreads * kCallsPerThread * 2);
}

TEST(Threads, SixteenOnHandlesOfTheirOwn) {
    StandInServer server;
    std::vector<std::unique_ptr<ConnectedHandle>> connected;
    std::vector<std::int32_t> handles;
    for (int t = 0; t < kThreads; ++t) {
        connected.push_back(std::make_unique<ConnectedHandle>(server));
        handles.push_back(connected.back()->handle);
    }
    RunThreads(handles);
}

TEST(Threads, SixteenSharingOneHandle) {
    StandInServer server;
    ConnectedHandle connected(server);
    RunThreads({connected.handle});
    // Every request arrived whole on the one connection.
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kThreads * kCallsPerThread * 2));
}

// Threads that each create a handle of their own and free it again, all at
// once: no two get the same handle, every one is freed, and the table goes
// with the last.
TEST(Threads, CreateAndFreeHandlesOfTheirOwnAtOnce) {
    constexpr int kRounds = 300;
    std::vector<std::atomic<int>> owners(256);
    std::atomic<int> clashes{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::int32_t handle = -1;
                if (CreateDbHandler(&handle) != 0 || handle < 0 || handle >= 256) {
                    ++failures;
                    continue;
                }
                if (owners[handle].exchange(t) != 0) ++clashes;
                owners[handle].store(0);
                if (FreeDbHandler(handle) != ResultNotConnected) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetUserCount(), ResultBusy);  // no handle left: the table is gone
}

// A locked call that needs no handle, while another thread creates and frees
// the last handle again and again: the lock it waits on stays, and the call
// finds either a handle (its own answer) or none (ResultBusy).
TEST(Threads, LockedCallsWithoutAHandleRaceTheLastFree) {
    constexpr int kRounds = 500;
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!done.load()) {
                const std::int32_t result = GetUserCount();
                if (result != ResultNotSupported && result != ResultBusy) ++odd;
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        std::int32_t handle = -1;
        ASSERT_EQ(CreateDbHandler(&handle), 0);
        ASSERT_EQ(FreeDbHandler(handle), ResultNotConnected);
    }
    done = true;
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(odd.load(), 0);
}

}  // namespace
