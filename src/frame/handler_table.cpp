#include "frame/handler_table.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/memory.h"
#include "transport/connection.h"
#include "transport/library_file.h"

namespace zr {

ProcessState& Process() {
    static ProcessState state;
    return state;
}

namespace {

// Handles are created and freed without the process-wide lock, and threads
// that each create a handle of their own do so at the same time: the table's
// changes take turns on this guard, held for a few instructions and never
// across an exchange with the server.
std::atomic_flag tableChanging = ATOMIC_FLAG_INIT;

class TableChange {
public:
    TableChange() noexcept {
        while (tableChanging.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~TableChange() { tableChanging.clear(std::memory_order_release); }
    TableChange(const TableChange&) = delete;
    TableChange& operator=(const TableChange&) = delete;
};

// Back to the state of a freshly loaded library, but for the values that
// outlive the table (library path, default handle, connection counter) and
// the lock, which lives as long as the library is loaded.
void TearDownTable(ProcessState& process) {
    Release(process.table);
    process.table = nullptr;
    GiveBackKeptBlock();
}

std::int32_t SetUpTable(ProcessState& process) {
    if (process.liveHandleCount != 0) return ResultOk;
    if (!process.callMutex.load(std::memory_order_relaxed)) {
        char name[32];
        std::snprintf(name, sizeof name, "%s_%lu", "ZURIREZIZ",
                      static_cast<unsigned long>(platform::ProcessId()));
        const platform::MutexHandle mutex = platform::CreateNamedMutex(name);
        if (!mutex) return ResultNoMemory;
        platform::CloseMutexAtUnload(mutex);
        process.callMutex.store(mutex, std::memory_order_release);
    }
    if (!process.table) {
        process.table = static_cast<DbHandler*>(Allocate(sizeof(DbHandler) * kHandlerCount));
        if (!process.table) {
            TearDownTable(process);
            return ResultNoMemory;
        }
    }
    for (int i = 0; i < kHandlerCount; ++i) {
        process.table[i].connection = nullptr;
        process.table[i].inUse = 0;
    }
    std::int32_t error = 0;
    if (!FindLibraryFile(&error)) {
        TearDownTable(process);
        return error;
    }
    return ResultOk;
}

}  // namespace

std::int32_t CreateHandler(std::int32_t* handle) {
    if (!handle) return ResultNoMemory;
    const TableChange change;
    ProcessState& process = Process();
    const std::int32_t setUp = SetUpTable(process);
    *handle = 0;
    if (setUp != ResultOk) return setUp;
    while (*handle < kHandlerCount && process.table[*handle].inUse) ++*handle;
    if (*handle == kHandlerCount) return ResultNoFreeHandle;

    DbHandler& slot = process.table[*handle];
    slot.connection = Connection::Create();
    if (!slot.connection) {
        if (process.liveHandleCount == 0) TearDownTable(process);
        return ResultNoMemory;
    }
    slot.inUse = 1;
    // A new handle starts from a clean parameter block, never with what the
    // slot's previous handle stored there.
    std::memset(&slot.userParams, 0, sizeof slot.userParams);
    ++process.liveHandleCount;
    return ResultOk;
}

std::int32_t FreeHandler(std::int32_t handle) {
    DbHandler* slot = CheckedSlot(handle, Check::Full);
    if (!slot) return ResultBadHandle;
    const std::int32_t goodbye = slot->connection->SendGoodbye();
    const TableChange change;
    Connection::Destroy(slot->connection);
    slot->connection = nullptr;
    slot->inUse = 0;
    // The block held the login texts, a password among them: nothing of it
    // outlives the handle.
    std::memset(&slot->userParams, 0, sizeof slot->userParams);
    ProcessState& process = Process();
    if (--process.liveHandleCount == 0) TearDownTable(process);
    return goodbye;
}

DbHandler* CheckedSlot(std::int32_t handle, Check check) {
    DbHandler* table = Process().table;
    if (!table || handle < 0 || handle >= kHandlerCount) return nullptr;
    DbHandler& slot = table[handle];
    // Every slot in use has its Connection (CreateHandler stores it before
    // marking the slot), so operations behind the slot check may use it.
    if (!slot.inUse || (check == Check::Full && !slot.connection)) return nullptr;
    return &slot;
}

}  // namespace zr
