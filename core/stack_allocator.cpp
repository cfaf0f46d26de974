// StackAllocator.
#include "core/stack_allocator.h"

#include "core/log.h"

namespace qel {

namespace {
inline uint32_t* block_header(void* user) { return reinterpret_cast<uint32_t*>(static_cast<char*>(user) - 16); }
}  // namespace

StackAllocator::StackAllocator(Allocator* parent, uint32_t capacity) : mParent(parent), mBuffer(parent, capacity) {}

void* StackAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    const uint64_t bufferSize = mBuffer.mSize;
    if (mTop == bufferSize) return nullptr;
    if (mTop > bufferSize) QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
    if (alignment == 0) alignment = 1;
    const uintptr_t base = reinterpret_cast<uintptr_t>(mBuffer.mData) + mTop;
    const uint64_t r = (base + 16u) % alignment;
    const uint64_t gap = r ? alignment - r : 0;
    const uint64_t footprint = size + gap + 16u;
    if (static_cast<uint64_t>(mTop) + footprint > bufferSize) return nullptr;
    void* user = reinterpret_cast<void*>(base + gap + 16u);
    uint32_t* h = block_header(user);
    h[0] = mTop;
    h[1] = static_cast<uint32_t>(gap + 16u);
    h[2] = static_cast<uint32_t>(footprint);
    mTop += static_cast<uint32_t>(footprint);
    return user;
}

void* StackAllocator::reallocate(void*, uint64_t, uint32_t) {
    QEL_ASSERT_MSG("Stack allocator doesn't allow reallocations.");
    return nullptr;
}

void StackAllocator::deallocate(void* pointer) {
    if (!pointer) return;
    const uint32_t* h = block_header(pointer);
    if (h[0] + h[2] != mTop) QEL_ASSERT_MSG("StackAllocator: deallocate called in the wrong order.");
    mTop = h[0];
}

uint64_t StackAllocator::allocation_size(void* pointer) { return pointer ? block_header(pointer)[2] : 0; }

}  // namespace qel
