// The one allocator of the library. Every block handed to a caller, and every
// allocation the library makes that can fail, comes from here; FreePtr gives
// blocks back to it.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace zr {

// Never null for a size of 0 when memory is available: an empty block is a
// valid block. Null when memory is not available. Release takes only blocks
// from Allocate (or null).
void* Allocate(std::size_t size) noexcept;
void Release(void* block) noexcept;
// The last released block of 1 MiB to 64 MiB is kept for the next request of
// about its size; this gives it back to the system (the last handle freed,
// the library unloaded).
void GiveBackKeptBlock() noexcept;
// A new block holding a copy of size bytes; null when memory is not available.
void* AllocateCopy(const void* bytes, std::size_t size) noexcept;

// Test hook: the nth allocation from now fails (1 is the next one); 0 turns
// failures off. Once it has failed, allocations succeed again.
void FailNthAllocation(int nth) noexcept;
// Test hook: whether the failure asked for is still to come, because fewer
// than nth allocations have been made since.
bool AllocationFailurePending() noexcept;
// Test hook: blocks allocated and not yet released; the one large block kept
// for reuse counts as released.
long LiveAllocations() noexcept;
// Test hook: the size of the large block kept for reuse, 0 if none.
std::size_t KeptBytes() noexcept;

template <class T, class... Args>
T* New(Args&&... args) noexcept {
    void* memory = Allocate(sizeof(T));
    return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void Delete(T* object) noexcept {
    if (object) {
        object->~T();
        Release(object);
    }
}

}  // namespace zr
