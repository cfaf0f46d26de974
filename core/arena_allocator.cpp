// ArenaAllocator.
#include "core/arena_allocator.h"

#include <cstring>

#include "core/log.h"
#include "core/offset_block.h"

namespace qel {

using offset_block::header;

// Blocks are cut from this one buffer of `capacity` bytes, which nothing here grows.
ArenaAllocator::ArenaAllocator(Allocator* parent, uint32_t capacity) : mParent(parent), mBuffer(parent, capacity) {}

// The caller holds mMutex. A block whose end would reach or pass the buffer's end is refused: with
// 256 bytes, offset 200 and footprint 56, it fails. The header placed records the previous offset.
void* ArenaAllocator::allocate_locked(uint64_t size, uint32_t alignment) {
    const uint64_t bufferSize = mBuffer.mSize;
    if (mOffset >= bufferSize) QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
    const uintptr_t base = reinterpret_cast<uintptr_t>(mBuffer.mData) + mOffset;
    uint64_t gap = 0;
    const uint64_t footprint = offset_block::footprint(base, size, alignment, gap);
    if (static_cast<uint64_t>(mOffset) + footprint >= bufferSize) {
        QEL_ASSERT_MSG("Arena Allocator: Out of memory.");
        return nullptr;
    }
    void* user = offset_block::place(base, gap, footprint, mOffset);
    mOffset += static_cast<uint32_t>(footprint);
    return user;
}

void* ArenaAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    void* user = allocate_locked(size, alignment);
    if (user) ++mLiveAllocations;
    return user;
}

// The old block is not freed or counted down. Its space stays taken until all blocks are freed,
// and the live count stays the same because the new block stands in for the old one.
void* ArenaAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    if (!pointer) return allocate(size, alignment);
    std::lock_guard<std::mutex> lock(mMutex);
    void* user = allocate_locked(size, alignment);
    if (!user) return nullptr;  // the old block stays as it was
    // Copy only the old block's own bytes: its footprint minus its gap and header.
    const uint32_t* old = header(pointer);
    // Word 1 holds gap + 16 and word 2 the footprint. A footprint of 64 with word 1 of 20 leaves
    // 44 bytes, and a new size of 32 copies 32 of them.
    const uint64_t oldBytes = static_cast<uint64_t>(old[2]) - old[1];
    std::memcpy(user, pointer, static_cast<size_t>(oldBytes < size ? oldBytes : size));
    return user;
}

void ArenaAllocator::deallocate(void* pointer) {
    if (!pointer) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mLiveAllocations == 0) {
        QEL_ASSERT_MSG("ArenaAllocator: deallocate called with no live allocations.");
        return;
    }
    // The pointer itself is not looked at. Space comes back all at once when the count reaches 0.
    if (--mLiveAllocations == 0) mOffset = 0;
}

// This is the footprint, with gap and header included, and it is read without the lock.
uint64_t ArenaAllocator::allocation_size(void* pointer) { return pointer ? header(pointer)[2] : 0; }

bool ArenaAllocator::owns(const void* pointer) {
    std::lock_guard<std::mutex> lock(mMutex);
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    return mBuffer.mData && p >= mBuffer.mData && p < mBuffer.mData + mBuffer.mSize;
}

uint32_t ArenaAllocator::live_allocations() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLiveAllocations;
}

uint32_t ArenaAllocator::offset() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOffset;
}

}  // namespace qel
