// BitmapAllocator.
#include "core/bitmap_allocator.h"

#include <cstring>

#include "core/bits.h"
#include "core/log.h"

namespace qel {

// There is one bit per block, rounded up to whole words. 100 blocks take 2 words, and bits 36 to
// 63 of the second word stay clear for good because allocate and deallocate never set them. Block
// memory is one parent allocation aligned to 64; if it fails, every allocate returns null.
BitmapAllocator::BitmapAllocator(Allocator* parent, uint32_t blockSize, uint32_t blockCount)
    : mParent(parent),
      mBlockSize(blockSize),
      mBlockCount(blockCount),
      mBitmap(parent, static_cast<uint32_t>((static_cast<uint64_t>(blockCount) + 63u) / 64u)) {
    if (mBitmap.mSize) std::memset(mBitmap.mData, 0, mBitmap.mSize * sizeof(uint64_t));
    const uint64_t bytes = static_cast<uint64_t>(blockSize) * blockCount;
    mBlocks = static_cast<uint8_t*>(parent->allocate(bytes, 64));
}

BitmapAllocator::~BitmapAllocator() { mParent->deallocate(mBlocks); }

void* BitmapAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0 || size > mBlockSize || alignment > 64u || !mBlocks) return nullptr;
    for (uint32_t w = 0; w < mBitmap.mSize; ++w) {
        const uint64_t word = mBitmap.mData[w];
        if (word == ~0ull) continue;
        // This is the lowest clear bit of the first word that is not full. For a word ending in
        // binary 0111 it is bit 3, which is block 64 w + 3.
        const uint32_t index = w * 64u + ctz64(~word);
        // An index at or past the count can only come from the last word, with every real block
        // below it set, so no block is free.
        if (index < mBlockCount) {
            mBitmap.mData[w] = word | (1ull << (index & 63u));
            return mBlocks + static_cast<uint64_t>(index) * mBlockSize;
        }
        return nullptr;  // the first word with a clear bit has it past the count
    }
    return nullptr;
}

void* BitmapAllocator::reallocate(void*, uint64_t, uint32_t) {
    QEL_ASSERT_MSG("BitmapAllocator doesn't allow for reallocations");
    return nullptr;
}

void BitmapAllocator::deallocate(void* pointer) {
    if (!pointer) return;
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    const uint64_t total = static_cast<uint64_t>(mBlockSize) * mBlockCount;
    if (!mBlocks || p < mBlocks || p >= mBlocks + total || mBlockSize == 0) {
        QEL_ASSERT_MSG("BitmapAllocator: Memory was not allocated by this allocator.");
        return;
    }
    // Any address inside a block frees that block, not only its start.
    const uint32_t index = static_cast<uint32_t>(p - mBlocks) / mBlockSize;
    if (index >= mBlockCount) {
        QEL_ASSERT_MSG("BitmapAllocator: Memory was not allocated by this allocator.");
        return;
    }
    mBitmap[index / 64u] &= ~(1ull << (index & 63u));
}

uint64_t BitmapAllocator::allocation_size(void*) { return mBlockSize; }

uint32_t BitmapAllocator::used_blocks() const {
    uint32_t n = 0;
    // The count is exact, since bits past the block count are never set.
    for (uint32_t w = 0; w < mBitmap.mSize; ++w) n += popcount64(mBitmap.mData[w]);
    return n;
}

}  // namespace qel
