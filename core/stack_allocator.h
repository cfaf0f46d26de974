#pragma once
// StackAllocator, bump allocation with last-in, first-out frees.
// Each block has a 16-byte header just before the user pointer: the top before
// the block, the distance from the block's start to the user pointer (gap + 16)
// and the block's footprint (size + gap + 16), all unsigned 32-bit.
#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

class StackAllocator : public Allocator {
public:
    StackAllocator(Allocator* parent, uint32_t capacity);
    StackAllocator(Allocator& parent, uint32_t capacity) : StackAllocator(&parent, capacity) {}
    ~StackAllocator() override = default;
    StackAllocator(const StackAllocator&) = delete;
    StackAllocator& operator=(const StackAllocator&) = delete;

    // Null when full or when the block does not fit (a block ending exactly at
    // the end of the buffer fits).
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Refused: logs "Stack allocator doesn't allow reallocations." and returns null.
    void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
    // Pops the block (and every block taken after it); logs a wrong-order free.
    void deallocate(void* pointer) override;
    // The block's footprint; 0 for null.
    uint64_t allocation_size(void* pointer) override;

    uint32_t top() const { return mTop; }
    uint32_t capacity() const { return mBuffer.mSize; }

    Allocator* mParent;
    uint32_t mTop = 0;
    RawVector<uint8_t> mBuffer;
};

}  // namespace qel
