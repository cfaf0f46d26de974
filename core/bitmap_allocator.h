#pragma once
// BitmapAllocator, fixed-size blocks tracked by one bit each
// (bit b of word w stands for block 64 w + b; 1 = in use).
#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

class BitmapAllocator : public Allocator {
public:
    BitmapAllocator(Allocator* parent, uint32_t blockSize, uint32_t blockCount);
    BitmapAllocator(Allocator& parent, uint32_t blockSize, uint32_t blockCount)
        : BitmapAllocator(&parent, blockSize, blockCount) {}
    ~BitmapAllocator() override;
    BitmapAllocator(const BitmapAllocator&) = delete;
    BitmapAllocator& operator=(const BitmapAllocator&) = delete;

    // The lowest free block; null for size 0, a size above the block size, an
    // alignment above 64, or when no block is free.
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Refused: logs "BitmapAllocator doesn't allow for reallocations" and returns null.
    void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
    // Frees the block containing the pointer; a foreign pointer is reported.
    void deallocate(void* pointer) override;
    // The block size, whatever the pointer.
    uint64_t allocation_size(void* pointer) override;

    uint32_t block_size() const { return mBlockSize; }
    uint32_t block_count() const { return mBlockCount; }
    uint32_t used_blocks() const;

    Allocator* mParent;
    uint32_t mBlockSize;
    uint32_t mBlockCount;
    RawVector<uint64_t> mBitmap;
    uint8_t* mBlocks = nullptr;
};

}  // namespace qel
