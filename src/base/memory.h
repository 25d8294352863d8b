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
