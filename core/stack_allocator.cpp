// StackAllocator.
#include "core/stack_allocator.h"

#include "core/log.h"
#include "core/offset_block.h"

namespace qel {

using offset_block::header;

StackAllocator::StackAllocator(Allocator* parent, uint32_t capacity) : mParent(parent), mBuffer(parent, capacity) {}

void* StackAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    const uint64_t bufferSize = mBuffer.mSize;
    // A full buffer gives null at once, before any header is computed.
    if (mTop == bufferSize) return nullptr;
    if (mTop > bufferSize) QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
    const uintptr_t base = reinterpret_cast<uintptr_t>(mBuffer.mData) + mTop;
    uint64_t gap = 0;
    const uint64_t footprint = offset_block::footprint(base, size, alignment, gap);
    // Computed in 64 bits so the sum cannot wrap; e.g. top 100 in a 4096-byte buffer with a
    // 24-byte footprint ends at 124 and fits, and a block ending at exactly 4096 fits too.
    if (static_cast<uint64_t>(mTop) + footprint > bufferSize) return nullptr;
    // The header records the old top, which deallocate restores.
    void* user = offset_block::place(base, gap, footprint, mTop);
    mTop += static_cast<uint32_t>(footprint);
    return user;
}

void* StackAllocator::reallocate(void*, uint64_t, uint32_t) {
    QEL_ASSERT_MSG("Stack allocator doesn't allow reallocations.");
    return nullptr;
}

void StackAllocator::deallocate(void* pointer) {
    if (!pointer) return;
    const uint32_t* h = header(pointer);
    // Only the newest block ends at mTop (its old top plus its footprint); the top is reset to the
    // block's start in any case, dropping every later block.
    if (h[0] + h[2] != mTop) QEL_ASSERT_MSG("StackAllocator: deallocate called in the wrong order.");
    mTop = h[0];
}

uint64_t StackAllocator::allocation_size(void* pointer) { return pointer ? header(pointer)[2] : 0; }

}  // namespace qel
