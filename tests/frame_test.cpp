// Handles, the process-wide lock, the frames and the process-wide state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "fixtures.h"
#include "frame/handler_table.h"
#include "platform/platform.h"
#include "zurireziz.h"

namespace {

using namespace zrtest;

// Clearing first makes the front handshake the one this Connect sent. Without a handshake the
// result is 0, which matches none of the expected ids, so the caller's comparison fails instead of
// front() being called on an empty vector.
std::int32_t ClientIdOfNextConnection(StandInServer& server, std::int32_t handle) {
    server.Clear();
    EXPECT_EQ(Connect(handle, server.Address().c_str()), 0);
    const std::vector<Bytes> handshakes = server.RequestsWithOpcode(105);
    return handshakes.empty() ? 0 : DecodeHeader(handshakes.front()).clientId;
}

// The instance number goes above the low 16 bits and the process id is added. Instance 289 in
// process 1000 gives 289 * 65536 + 1000 = 18940904. The product is unsigned, so a large instance
// wraps instead of overflowing a signed type.
std::int32_t ExpectedClientId(std::uint32_t instance) {
    return static_cast<std::int32_t>(instance * 65536u + TestProcessId());
}

// Has to match the name the library gives its lock. With another name LockHolder would hold a
// separate lock, and the calls that should be kept waiting would go straight through.
std::string MutexName() { return "ZURIREZIZ_" + std::to_string(TestProcessId()); }

// Holds the library's lock, opened by its name, on a thread of its own.
class LockHolder {
public:
    // Returns once the thread has reported that it holds the lock, so a test may count on that
    // from the next line on. The thread starts in the body, not in the initialiser list: thread_
    // is declared first, and a thread started there could touch m_, changed_ and the flags before
    // they are constructed.
    explicit LockHolder(bool releaseAtEnd = true) {
        thread_ = std::thread([this, releaseAtEnd] {
            zr::platform::MutexHandle mutex = zr::platform::CreateNamedMutex(MutexName().c_str());
            zr::platform::WaitMutex(mutex, 1000);
            {
                std::unique_lock<std::mutex> lock(m_);
                held_ = true;
                // One condition variable serves both directions: held_ wakes the constructor,
                // stop_ wakes this thread. Each side waits with its own predicate, so a wakeup
                // meant for the other does no harm.
                changed_.notify_all();
                changed_.wait(lock, [this] { return stop_; });
            }
            // Ownership belongs to the thread, so the release has to happen here and not in End.
            // Without it the thread ends as the owner, and the next waiter finds the lock
            // abandoned.
            if (releaseAtEnd) zr::platform::ReleaseMutex(mutex);
            zr::platform::CloseMutex(mutex);
        });
        std::unique_lock<std::mutex> lock(m_);
        // The predicate covers a thread that set held_ before this wait began; its notification
        // would otherwise be missed.
        changed_.wait(lock, [this] { return held_; });
    }
    // Lets the thread end; without release it ends still owning the lock.
    void End() {
        {
            // Set under m_, so the change cannot fall between the thread's check of stop_ and its
            // going to sleep, which would lose the wakeup.
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ~LockHolder() {
        // Covers a test that leaves early through a failed ASSERT: destroying a joinable
        // std::thread would terminate the program. After an explicit End there is nothing left to
        // join.
        if (thread_.joinable()) End();
    }

private:
    std::thread thread_;
    std::mutex m_;
    std::condition_variable changed_;
    bool held_ = false;
    bool stop_ = false;
};

class Handles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateDbHandler(&keeper_), 0); }
    void TearDown() override { FreeDbHandler(keeper_); }
    std::int32_t keeper_ = -1;  // keeps the table and the lock in existence
};

// Needs a process of its own: other tests would already have created a table and advanced the
// instance number seen in the client ids. The two handles get 289 and 290; after both are freed
// the next gets slot 0 again but instance 291, so slots are reused and instance numbers are not.
// Connected handles are freed with 0 here, unlike the ResultNotConnected of handles that never
// connected.
TEST(ProcessState, BeforeTheFirstHandleAndAfterTheLast) {
    ZR_IN_FRESH_PROCESS({
        void* block = &block;
        std::int32_t count = 5;
        std::int32_t available = 7;
        VersionRecord version = {1, 2, 3, 4};
        EXPECT_EQ(GetEvents(0, &block, &count), ResultBusy);
        EXPECT_EQ(GetUserCount(), ResultBusy);
        EXPECT_EQ(FreeDbHandler(0), ResultBadHandle);
        EXPECT_EQ(ServerLog(0, 0), ResultBadHandle);
        EXPECT_EQ(FreePtr(nullptr), ResultNoMemory);
        EXPECT_EQ(GetVelaVersion(&available, 16, &version), ResultBadLength);
        EXPECT_EQ(available, 7);

        StandInServer server;
        std::int32_t first = -1, second = -1, again = -1;
        ASSERT_EQ(CreateDbHandler(&first), 0);
        ASSERT_EQ(CreateDbHandler(&second), 0);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 1);
        EXPECT_EQ(ClientIdOfNextConnection(server, first), ExpectedClientId(289));
        EXPECT_EQ(ClientIdOfNextConnection(server, second), ExpectedClientId(290));
        ExpectLibraryVersion();

        const zr::platform::MutexHandle lock = zr::Process().callMutex;
        EXPECT_EQ(FreeDbHandler(first), 0);
        EXPECT_EQ(GetUserCount(), ResultNotSupported);  // one handle left: lock still there
        EXPECT_EQ(FreeDbHandler(second), 0);
        EXPECT_EQ(GetUserCount(), ResultBusy);
        // The lock outlives the table: a locked call may be waiting on it.
        EXPECT_EQ(zr::Process().callMutex.load(), lock);
        EXPECT_EQ(GetEvents(0, &block, &count), ResultBusy);
        ExpectLibraryVersion();  // the path outlives the table

        ASSERT_EQ(CreateDbHandler(&again), 0);
        EXPECT_EQ(again, 0);
        EXPECT_EQ(ClientIdOfNextConnection(server, again), ExpectedClientId(291));  // never reset
        EXPECT_EQ(FreeDbHandler(again), 0);
    });
}

// Fails the first allocation of CreateDbHandler, then the second, and so on, until a call succeeds
// because it makes fewer allocations than nth. If creation made two, rounds 1 and 2 would fail and
// round 3 would end the loop with failures at 2.
TEST(ProcessState, EveryFailedAllocationOfTheFirstHandleLeavesNothingBehind) {
    ZR_IN_FRESH_PROCESS({
        int failures = 0;
        for (int nth = 1;; ++nth) {
            std::int32_t handle = 77;
            zr::FailNthAllocation(nth);
            const std::int32_t result = CreateDbHandler(&handle);
            zr::FailNthAllocation(0);
            if (result == 0) {
                EXPECT_EQ(handle, 0);
                // ResultNotConnected still means the handle was freed; it tells that there was no
                // connection to say goodbye on.
                EXPECT_EQ(FreeDbHandler(handle), ResultNotConnected);
                break;
            }
            ++failures;
            EXPECT_EQ(result, ResultNoMemory) << "allocation " << nth;
            // ResultBusy is the answer given while no table exists, so a table left by the failed
            // creation would show up here as ResultNotSupported.
            EXPECT_EQ(GetUserCount(), ResultBusy) << "allocation " << nth;
            EXPECT_EQ(FreeDbHandler(0), ResultBadHandle);
        }
        EXPECT_GE(failures, 2);  // at least the table and the Connection
        EXPECT_EQ(GetUserCount(), ResultBusy);
    });
}

// The table has 256 slots. The fixture's handle sits in slot 0, so the loop collects 1 to 255 and
// the next creation fails.
TEST_F(Handles, TakesTheLowestFreeSlotUntilAllAreTaken) {
    std::vector<std::int32_t> taken;
    std::int32_t handle = -1;
    while (CreateDbHandler(&handle) == 0) taken.push_back(handle);
    EXPECT_EQ(handle, 256);  // the search ran off the table
    ASSERT_EQ(taken.size(), 255u);
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], static_cast<std::int32_t>(i + 1));

    // A gap in the middle of a full table: the next handle has to land in it. Slot 3 is thus in
    // use again when the loop below frees all of taken.
    EXPECT_EQ(FreeDbHandler(3), ResultNotConnected);
    EXPECT_EQ(CreateDbHandler(&handle), 0);
    EXPECT_EQ(handle, 3);
    for (std::int32_t h : taken) FreeDbHandler(h);
}

// The status 4711 from the server reaches the caller of LogoffUser, yet the handle is gone all the
// same: freeing it afterwards gives ResultBadHandle. The idle handle shows the same without a
// server, as its first free reports ResultNotConnected and its second ResultBadHandle.
TEST_F(Handles, FreeingSaysGoodbyeAndFreesWhateverTheAnswer) {
    StandInServer server;
    server.SetGoodbyeStatus(4711);
    std::int32_t connected = -1, idle = -1;
    ASSERT_EQ(CreateDbHandler(&connected), 0);
    ASSERT_EQ(CreateDbHandler(&idle), 0);
    ASSERT_EQ(Connect(connected, server.Address().c_str()), 0);

    EXPECT_EQ(LogoffUser(connected), 4711);
    EXPECT_EQ(server.RequestsWithOpcode(18).size(), 1u);
    EXPECT_EQ(FreeDbHandler(connected), ResultBadHandle);
    EXPECT_EQ(FreeDbHandler(idle), ResultNotConnected);
    EXPECT_EQ(FreeDbHandler(idle), ResultBadHandle);
}

TEST_F(Handles, ChecksRefuseHandlesOutsideTheTableOrFree) {
    void* block = &block;
    std::int32_t count = 5;
    // Covers both sides of the table's range, a slot inside it that is free, and a number far
    // beyond it.
    for (std::int32_t handle : {-1, 256, keeper_ + 1, 10014}) {
        EXPECT_EQ(GetEvents(handle, &block, &count), ResultBadHandle) << handle;  // locked, full check
        EXPECT_EQ(SetEventPtr(handle, nullptr), ResultBadHandle) << handle;       // unlocked, full check
        EXPECT_EQ(Connect(handle, "127.0.0.1:1"), ResultBadHandle) << handle;     // unlocked, slot check
        EXPECT_EQ(FreeDbHandler(handle), ResultBadHandle) << handle;
    }
    EXPECT_EQ(block, &block);
    EXPECT_EQ(count, 5);
    // A null output pointer is reported as missing memory, not as a bad handle.
    EXPECT_EQ(CreateDbHandler(nullptr), ResultNoMemory);
}

TEST_F(Handles, ANewHandleStartsWithACleanParameterBlock) {
    std::int32_t other = -1;
    ASSERT_EQ(CreateDbHandler(&other), 0);
    // Reaches into the table to dirty the slot. The reference stays good after the slot is freed
    // because keeper_ still holds the table.
    zr::DbHandler& slot = zr::Process().table[other];
    std::memset(&slot.userParams, 0xAB, sizeof slot.userParams);
    ASSERT_EQ(FreeDbHandler(other), ResultNotConnected);
    const UserParams zero = {};
    EXPECT_EQ(std::memcmp(&slot.userParams, &zero, sizeof zero), 0);  // cleared as the handle goes
    // This frees the last handle and with it the table, so slot must not be used from here on;
    // fresh is looked up anew. Storing the new handle in keeper_ lets TearDown free it.
    ASSERT_EQ(FreeDbHandler(keeper_), ResultNotConnected);
    ASSERT_EQ(CreateDbHandler(&keeper_), 0);
    const zr::DbHandler& fresh = zr::Process().table[keeper_];
    EXPECT_EQ(std::memcmp(&fresh.userParams, &zero, sizeof zero), 0);
}

// The size has to be exactly 16: one byte less or more is refused, and so is a negative size. A
// refusal writes neither output, which the preset 9 and major 1 show. With the right size, a null
// record gives ResultNoMemory.
TEST_F(Handles, LibraryVersionNeedsARecordOf16Bytes) {
    for (std::int32_t size : {0, 15, 17, -16}) {
        std::int32_t available = 9;
        VersionRecord version = {1, 2, 3, 4};
        EXPECT_EQ(GetVelaVersion(&available, size, &version), ResultBadLength) << size;
        EXPECT_EQ(available, 9);
        EXPECT_EQ(version.major, 1);
    }
    std::int32_t available = 0;
    EXPECT_EQ(GetVelaVersion(&available, 16, nullptr), ResultNoMemory);
}

TEST_F(Handles, UnsupportedEntryPointsStillRunTheirFrames) {
    EXPECT_EQ(GetUserStatus(1, 2), ResultNotSupported);
    EXPECT_EQ(GetUserCount(), ResultNotSupported);
    EXPECT_EQ(RefreshUser(3), ResultNotSupported);

    // ServerLog and UserLogon take no handle of the caller's but go by this process-wide default.
    // While it holds ResultBadHandle they fail the handle check; with a live handle they get past
    // it and answer ResultNotSupported.
    std::int32_t& defaultHandle = zr::Process().defaultHandle;
    ASSERT_EQ(defaultHandle, ResultBadHandle);
    EXPECT_EQ(ServerLog(1, 2), ResultBadHandle);
    EXPECT_EQ(UserLogon(1, 2), ResultBadHandle);
    defaultHandle = keeper_;
    EXPECT_EQ(ServerLog(1, 2), ResultNotSupported);
    EXPECT_EQ(UserLogon(1, 2), ResultNotSupported);
    // The default outlives this test, so it has to be put back before later tests in the same
    // process rely on it.
    defaultHandle = ResultBadHandle;
}

TEST_F(Handles, FreePtrReleasesLibraryBlocks) {
    // A request for zero bytes still yields a real block: a null pointer would have made FreePtr
    // answer ResultNoMemory.
    EXPECT_EQ(FreePtr(zr::Allocate(0)), 0);
    EXPECT_EQ(FreePtr(zr::Allocate(100)), 0);
    EXPECT_EQ(FreePtr(nullptr), ResultNoMemory);
}

// A released block of 1 MiB to 64 MiB is kept for the next request of about
// its size; a larger one goes back at once, and the kept one goes back with
// the last handle.
TEST(ProcessState, KeepsOneLargeBlockOfAtMost64MiBUntilTheLastHandleGoes) {
    ZR_IN_FRESH_PROCESS({
        constexpr std::size_t MiB = std::size_t{1} << 20;
        std::int32_t first = -1, second = -1;
        ASSERT_EQ(CreateDbHandler(&first), 0);
        ASSERT_EQ(CreateDbHandler(&second), 0);

        void* block = zr::Allocate(2 * MiB);
        EXPECT_EQ(FreePtr(block), 0);
        EXPECT_EQ(zr::KeptBytes(), 2 * MiB);
        void* again = zr::Allocate(3 * MiB / 2);
        EXPECT_EQ(again, block);  // the kept block serves a request of about its size
        EXPECT_EQ(zr::KeptBytes(), 0u);
        EXPECT_EQ(FreePtr(again), 0);

        struct Case {
            std::size_t size;
            std::size_t kept;
        };
        for (const Case& c : {Case{MiB - 1, 2 * MiB}, Case{64 * MiB, 64 * MiB}, Case{64 * MiB + 1, 64 * MiB},
                              Case{100 * MiB, 64 * MiB}}) {
            void* sized = zr::Allocate(c.size);
            ASSERT_NE(sized, nullptr) << c.size;
            EXPECT_EQ(FreePtr(sized), 0);
            EXPECT_EQ(zr::KeptBytes(), c.kept) << c.size;
        }

        EXPECT_EQ(FreeDbHandler(first), ResultNotConnected);
        EXPECT_EQ(zr::KeptBytes(), 64 * MiB);  // a handle is left
        EXPECT_EQ(FreeDbHandler(second), ResultNotConnected);
        EXPECT_EQ(zr::KeptBytes(), 0u);
    });
}

TEST_F(Handles, LockHeldElsewhereMakesLockedCallsGiveUpAfterFiveSeconds) {
    // The holder needs a thread of its own, since the lock is reentrant and a hold by this thread
    // would not make the call wait.
    LockHolder holder;  // opens the lock by its name
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetUserCount(), ResultBusy);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The lower bound leaves 100 ms for timer inaccuracy below the five seconds, the upper one
    // leaves room for a busy machine.
    EXPECT_GE(waited.count(), 4900);
    EXPECT_LT(waited.count(), 9000);
    // Unlocked entry points do not wait.
    EXPECT_EQ(SetEventCookie(keeper_, 1), 0);
    holder.End();
    EXPECT_EQ(GetUserCount(), ResultNotSupported);
}

// This thread takes the lock first, so the library calls take it a second time on the same thread
// and must neither wait nor give up the outer hold.
TEST_F(Handles, LockIsReentrantForItsOwner) {
    zr::platform::MutexHandle mutex = zr::Process().callMutex;
    ASSERT_EQ(zr::platform::WaitMutex(mutex, 0), zr::platform::WaitResult::Acquired);
    EXPECT_EQ(GetUserCount(), ResultNotSupported);
    void* block = &block;
    std::int32_t count = 3;
    EXPECT_EQ(GetEvents(keeper_, &block, &count), 0);
    zr::platform::ReleaseMutex(mutex);
    // Every wait was paired with its release: another thread gets the lock.
    std::int32_t fromOtherThread = -1;
    // Asked from another thread because this one would get in even with a hold left over. One
    // missing release would turn the answer into ResultBusy after the five-second wait.
    std::thread([&] { fromOtherThread = GetUserCount(); }).join();
    EXPECT_EQ(fromOtherThread, ResultNotSupported);
}

TEST_F(Handles, LockLeftByAnEndedThreadIsReportedOnceAndGivenBack) {
    // With false the thread ends without releasing, which leaves the lock abandoned.
    LockHolder holder(false);
    holder.End();  // the thread ends owning the lock
    // The call that finds the lock abandoned becomes its owner, yet reports ResultBusy. It has to
    // release the lock before returning, or the other thread below would be refused too.
    EXPECT_EQ(GetUserCount(), ResultBusy);
    std::int32_t fromOtherThread = -1;
    std::thread([&] { fromOtherThread = GetUserCount(); }).join();
    EXPECT_EQ(fromOtherThread, ResultNotSupported);
    EXPECT_EQ(GetUserCount(), ResultNotSupported);
}

// --- The lock under many threads -------------------------------------------------

using zr::platform::WaitResult;
using Clock = std::chrono::steady_clock;

// A lock of the test's own, beside the library's.
class OwnLock {
public:
    // The prefix differs from the library's, so holding this lock does not block library calls;
    // the process id keeps test programs that run side by side apart.
    OwnLock() : mutex_(zr::platform::CreateNamedMutex(("ZR_TEST_LOCK_" + std::to_string(TestProcessId())).c_str())) {}
    ~OwnLock() { zr::platform::CloseMutex(mutex_); }
    zr::platform::MutexHandle get() const { return mutex_; }

private:
    zr::platform::MutexHandle mutex_;
};

long MillisecondsSince(Clock::time_point start) {
    // A long has 32 bits on Windows, which still holds about 24 days of milliseconds.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Makes 16 * 200 = 3200 outer acquisitions. With at least 20 microseconds of sleep in each, the
// holds alone add up to 64 ms or more, so the threads really do contend while a fair wait stays
// far below the one-second limit.
TEST(Lock, SixteenThreadsTakeItOneAtATimeAndNoneWaitsLong) {
    OwnLock lock;
    ASSERT_NE(lock.get(), nullptr);
    constexpr int kThreads = 16, kRounds = 200;
    std::atomic<int> inside{0}, overlaps{0}, refused{0};
    std::atomic<long> longestWait{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const auto start = Clock::now();
                if (zr::platform::WaitMutex(lock.get(), 5000) != WaitResult::Acquired) {
                    ++refused;
                    // A refused thread does not own the lock, so it must skip both the counting
                    // and the release.
                    continue;
                }
                const long waited = MillisecondsSince(start);
                long longest = longestWait.load();
                // Raises the shared maximum without a lock. A failed exchange reloads longest:
                // with waited at 12 and longest at 8, another thread storing 15 makes the exchange
                // fail, and the loop ends because 12 is not above 15.
                while (waited > longest && !longestWait.compare_exchange_weak(longest, waited)) {
                }
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is between its own add and subtract.
                if (inside.fetch_add(1) != 0) ++overlaps;
                // Now and then taken again by its owner, at once.
                if ((i + t) % 5 == 0 && zr::platform::WaitMutex(lock.get(), 0) == WaitResult::Acquired) {
                    // Undoes the inner acquisition alone; the outer one has to last until the end
                    // of the round.
                    zr::platform::ReleaseMutex(lock.get());
                }
                // Held as long as an exchange, in which the owner sleeps.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                // Must come before the release. In the other order the next owner could still see
                // this thread counted and record an overlap that never happened.
                inside.fetch_sub(1);
                zr::platform::ReleaseMutex(lock.get());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    // Every waiter has its turn soon, far from the five seconds of a refusal.
    EXPECT_LT(longestWait.load(), 1000);
    // Free again: taken at once.
    ASSERT_EQ(zr::platform::WaitMutex(lock.get(), 0), WaitResult::Acquired);
    zr::platform::ReleaseMutex(lock.get());
}

TEST(Lock, WaitersLearnAtOnceOfAnOwnerThatEnded) {
    OwnLock lock;
    std::atomic<bool> held{false};
    std::thread owner([&] {
        ASSERT_EQ(zr::platform::WaitMutex(lock.get(), 1000), WaitResult::Acquired);
        held = true;
        // Keeps the lock long enough for the three waiters to queue up, so that the thread's end,
        // not a release, is what wakes them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the waiters come meanwhile
    });                                                               // ends holding the lock
    while (!held) std::this_thread::yield();
    std::atomic<int> abandoned{0}, acquired{0};
    std::atomic<long> longest{0};
    std::vector<std::thread> waiters;
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            const WaitResult result = zr::platform::WaitMutex(lock.get(), 5000);
            // Adds 1 or 0, as the comparison is a bool. Every waiter ends up in one of the two
            // counters if none is refused.
            abandoned += result == WaitResult::Abandoned;
            acquired += result == WaitResult::Acquired;
            longest = std::max(longest.load(), MillisecondsSince(start));
            // Abandoned hands over ownership just as Acquired does. A waiter that kept the lock
            // after Abandoned would leave the others waiting.
            if (result == WaitResult::Abandoned || result == WaitResult::Acquired) {
                zr::platform::ReleaseMutex(lock.get());
            }
        });
    }
    owner.join();
    for (std::thread& waiter : waiters) waiter.join();
    // The first to get the lock learns of the ended owner; its proper release makes the lock
    // normal again for the other two.
    EXPECT_EQ(abandoned.load(), 1);
    EXPECT_EQ(acquired.load(), 2);
    EXPECT_LT(longest.load(), 1000);
}

TEST(Lock, AWaiterGivesUpAtItsDeadlineWhileOthersWaitOn) {
    OwnLock lock;
    std::atomic<bool> held{false};
    std::thread owner([&] {
        ASSERT_EQ(zr::platform::WaitMutex(lock.get(), 1000), WaitResult::Acquired);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        zr::platform::ReleaseMutex(lock.get());
    });
    while (!held) std::this_thread::yield();
    // Both start as Failed, so a result that was never stored cannot pass. They are plain
    // variables because they are read after the threads are joined.
    WaitResult patient = WaitResult::Failed, hasty = WaitResult::Failed;
    long hastyWaited = 0;
    std::thread first([&] {
        patient = zr::platform::WaitMutex(lock.get(), 5000);
        if (patient == WaitResult::Acquired) zr::platform::ReleaseMutex(lock.get());
    });
    // Gives the patient thread time to queue first, so the hasty one gives up with another waiter
    // ahead of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread second([&] {
        const auto start = Clock::now();
        hasty = zr::platform::WaitMutex(lock.get(), 200);
        hastyWaited = MillisecondsSince(start);
    });
    second.join();
    first.join();
    owner.join();
    EXPECT_EQ(hasty, WaitResult::TimedOut);
    EXPECT_GE(hastyWaited, 190);
    // The owner holds on for 600 ms and this wait begins at least 20 ms into that, so the release
    // comes at about 580 ms on its clock. Staying under 550 shows that the 200 ms deadline ended
    // the wait, not the release.
    EXPECT_LT(hastyWaited, 550);
    // The waiter that gave up must not take the wakeup with it: the patient one still gets the
    // lock.
    EXPECT_EQ(patient, WaitResult::Acquired);
}

// The name comes without its directory but keeps the extension on Windows. The expected text is
// the test program's own name, so renaming that executable means changing it here.
TEST(Host, ProgramNameIsTheExecutablesFileNameAlone) {
    char name[260];
    zr::platform::HostProgramName(name, sizeof name);
#ifdef _WIN32
    EXPECT_STREQ(name, "frame_tests.exe");
#else
    EXPECT_STREQ(name, "frame_tests");
#endif
}

}  // namespace
