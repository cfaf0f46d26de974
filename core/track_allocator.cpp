// TrackAllocator.
#include "core/track_allocator.h"

#include "core/bits.h"
#include "core/log.h"

namespace qel {

void* TrackAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    if (!is_power_of_two(alignment)) QEL_ASSERT_MSG("Track allocator: Non power of two alignment not allowed.");
    const uint32_t h = heap_header::header_size(alignment);
    // The system block's user area starts with this allocator's own header of h bytes.
    char* block = static_cast<char*>(mSystem.allocate(size + h, alignment));
    if (!block) return nullptr;
    void* user = block + h;
    // Unlike the system header, word0 here holds the owner's address, not a size, so sizes always
    // come from the system header.
    heap_header::word0(user) = reinterpret_cast<uint64_t>(this);
    heap_header::word1(user) = h;
    // The bytes counted include both headers: size 100 at alignment 16 counts 100 + 16 + 16 = 132.
    mLiveBytes.fetch_add(allocation_size(user), std::memory_order_relaxed);
    mLiveAllocations.fetch_add(1, std::memory_order_relaxed);
    return user;
}

uint64_t TrackAllocator::allocation_size(void* pointer) {
    // The system header sits just before the block start, which lies H bytes before the user
    // pointer.
    return mSystem.allocation_size(static_cast<char*>(pointer) - heap_header::word1(pointer));
}

void TrackAllocator::deallocate(void* pointer) {
    if (!pointer) return;
    // The size is read before the block is freed, because the header goes with the block.
    const uint64_t n = allocation_size(pointer);
    mSystem.deallocate(static_cast<char*>(pointer) - heap_header::word1(pointer));
    mLiveBytes.fetch_sub(n, std::memory_order_relaxed);
    mLiveAllocations.fetch_sub(1, std::memory_order_relaxed);
}

void* TrackAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
    if (size == 0 || !is_power_of_two(alignment)) QEL_ASSERT_MSG("Track allocator: Null reallocation not supported.");
    if (!pointer) return allocate(size, alignment);
    const uint64_t oldBytes = allocation_size(pointer);
    const uint32_t h = heap_header::header_size(alignment);
    char* block = heap_header::move_tracked_block(mSystem, pointer, size, alignment);
    if (!block) return nullptr;
    void* user = block + h;
    heap_header::word0(user) = reinterpret_cast<uint64_t>(this);
    heap_header::word1(user) = h;
    // The byte count is swapped from the old size to the new one; the block count stays the same
    // because one block replaced another.
    mLiveBytes.fetch_sub(oldBytes, std::memory_order_relaxed);
    mLiveBytes.fetch_add(allocation_size(user), std::memory_order_relaxed);
    return user;
}

}  // namespace qel
