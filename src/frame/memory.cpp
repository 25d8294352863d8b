/*
 * Wraps malloc and free, with a countdown that can make one chosen allocation fail.
 */
#include "frame/memory.h"

#include <atomic>
#include <cstdlib>

namespace zr {

namespace {
std::atomic<int> allocationsBeforeFailure{0};
}

void* Allocate(std::size_t size) noexcept {
    // After FailNthAllocation(3), two calls succeed, the third returns null, and later ones
    // succeed again.
    if (allocationsBeforeFailure.load(std::memory_order_relaxed) > 0 &&
        allocationsBeforeFailure.fetch_sub(1, std::memory_order_relaxed) == 1) {
        return nullptr;
    }
    // malloc(0) may return null, which callers would take for failure.
    return std::malloc(size ? size : 1);
}

void Release(void* block) noexcept { std::free(block); }

void FailNthAllocation(int nth) noexcept { allocationsBeforeFailure.store(nth > 0 ? nth : 0); }

}  // namespace zr
