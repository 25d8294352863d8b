// The process-wide table of handles, the lock that serialises calls, and the
// frames every entry point runs in.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/result.h"
#include "zurireziz.h"
#include "platform/platform.h"

namespace zr {

class Connection;

inline constexpr int kHandlerCount = 256;
inline constexpr std::uint32_t kLockWaitMilliseconds = 5000;

struct DbHandler {
    Connection* connection;  // owned; null while the slot is free
    std::uint8_t inUse;
    UserParams userParams;  // packed: the slot's settings block is inUse and these 251 bytes
};

struct ProcessState {
    DbHandler* table = nullptr;
    std::atomic<std::int32_t> liveHandleCount{0};
    // Made by the first handle and kept until the library is unloaded: a
    // locked call that needs no handle may be waiting on it while another
    // thread frees the last handle.
    std::atomic<platform::MutexHandle> callMutex{nullptr};
    std::int32_t defaultHandle = ResultBadHandle;
};

ProcessState& Process();

std::int32_t CreateHandler(std::int32_t* handle);
std::int32_t FreeHandler(std::int32_t handle);

enum class Check { Slot, Full };

// The slot a handle names when it passes the check, else null. The slot check
// asks for a slot in use; the full check also for its Connection, which every
// slot in use has.
DbHandler* CheckedSlot(std::int32_t handle, Check check);

// Runs the operation under the process-wide lock. ResultBusy when the lock is
// not obtained within the wait, or no handle exists (before the first handle
// and after the last); ownership taken over from a thread that ended holding
// it is given back within the call.
template <class Operation>
std::int32_t Locked(Operation&& operation) noexcept {
    ProcessState& process = Process();
    platform::MutexHandle mutex = process.callMutex.load(std::memory_order_acquire);
    if (!mutex) return ResultBusy;
    switch (platform::WaitMutex(mutex, kLockWaitMilliseconds)) {
        case platform::WaitResult::Acquired:
            break;
        case platform::WaitResult::Abandoned:
            platform::ReleaseMutex(mutex);
            return ResultBusy;
        default:
            return ResultBusy;
    }
    if (process.liveHandleCount.load(std::memory_order_acquire) == 0) {
        platform::ReleaseMutex(mutex);
        return ResultBusy;
    }
    const std::int32_t result = operation();
    platform::ReleaseMutex(mutex);
    return result;
}

// The locked frame: the lock, then the handle check, then the operation on
// the handle's slot.
template <class Operation>
std::int32_t LockedFrame(std::int32_t handle, Check check, Operation&& operation) noexcept {
    return Locked([&]() -> std::int32_t {
        DbHandler* slot = CheckedSlot(handle, check);
        return slot ? operation(*slot) : ResultBadHandle;
    });
}

// The unlocked frame: the handle check, then the operation; no lock.
template <class Operation>
std::int32_t UnlockedFrame(std::int32_t handle, Check check, Operation&& operation) noexcept {
    DbHandler* slot = CheckedSlot(handle, check);
    return slot ? operation(*slot) : ResultBadHandle;
}

}  // namespace zr
