#include "base/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zr {

namespace {

std::atomic<int> allocationsBeforeFailure{0};
std::atomic<long> liveBlocks{0};

// Each block carries its size in front of it.
struct alignas(16) Prefix {
    std::size_t size;
};

// Large blocks come fresh from the system, and the first touch of each page
// costs a fault: fetching a big blob anew each time would pay that on every
// call. The last large block given back is kept for the next one of about
// its size, if it is no larger than kKeepUpTo: what the library holds for
// nobody stays small beside a 32-bit process's address space.
constexpr std::size_t kKeepFrom = std::size_t{1} << 20;
constexpr std::size_t kKeepUpTo = std::size_t{64} << 20;
std::atomic<Prefix*> kept{nullptr};

bool Keepable(std::size_t size) { return size >= kKeepFrom && size <= kKeepUpTo; }

}  // namespace

void* Allocate(std::size_t size) noexcept {
    if (allocationsBeforeFailure.load(std::memory_order_relaxed) > 0 &&
        allocationsBeforeFailure.fetch_sub(1, std::memory_order_relaxed) == 1) {
        return nullptr;
    }
    if (Keepable(size)) {
        if (Prefix* reused = kept.exchange(nullptr)) {
            if (reused->size >= size && reused->size / 2 <= size) {
                liveBlocks.fetch_add(1, std::memory_order_relaxed);
                return reused + 1;
            }
            std::free(reused);
        }
    }
    if (size > SIZE_MAX - sizeof(Prefix)) return nullptr;
    auto* block = static_cast<Prefix*>(std::malloc(sizeof(Prefix) + size));
    if (!block) return nullptr;
    block->size = size;
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block + 1;
}

void Release(void* memory) noexcept {
    if (!memory) return;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    Prefix* block = static_cast<Prefix*>(memory) - 1;
    if (Keepable(block->size)) block = kept.exchange(block);
    std::free(block);
}

void GiveBackKeptBlock() noexcept { std::free(kept.exchange(nullptr)); }

void* AllocateCopy(const void* bytes, std::size_t size) noexcept {
    void* block = Allocate(size);
    if (block && size > 0) std::memcpy(block, bytes, size);
    return block;
}

void FailNthAllocation(int nth) noexcept { allocationsBeforeFailure.store(nth > 0 ? nth : 0); }

bool AllocationFailurePending() noexcept { return allocationsBeforeFailure.load() > 0; }

long LiveAllocations() noexcept { return liveBlocks.load(); }

std::size_t KeptBytes() noexcept {
    // Only for a test that holds off every other allocation meanwhile.
    const Prefix* block = kept.load();
    return block ? block->size : 0;
}

}  // namespace zr
