// Part 1.114: TrackDebugAllocator.
#include "core/track_debug_allocator.h"

#include <cstring>
#include <new>

#include "core/bits.h"
#include "core/callstack.h"
#include "core/log.h"

namespace qel {

TrackDebugAllocator::~TrackDebugAllocator() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSystem.deallocate(mSlots);
    mSlots = nullptr;
    mCapacity = 0;
    mCount = 0;
}

uint32_t TrackDebugAllocator::allocation_id(void* pointer) { return heap_header::word2(pointer); }

TrackDebugAllocator::Slot* TrackDebugAllocator::find_slot(uint32_t id) {
    if (!mCapacity) return nullptr;
    const uint32_t mask = mCapacity - 1;
    for (uint32_t i = hash_u32(id) & mask;; i = (i + 1) & mask) {
        Slot& s = mSlots[i];
        if (!s.used) return nullptr;
        if (s.id == id) return &s;
    }
}

void TrackDebugAllocator::rehash(uint32_t newCapacity) {
    Slot* old = mSlots;
    const uint32_t oldCapacity = mCapacity;
    mSlots = static_cast<Slot*>(mSystem.allocate(sizeof(Slot) * static_cast<uint64_t>(newCapacity), 8));
    std::memset(static_cast<void*>(mSlots), 0, sizeof(Slot) * static_cast<size_t>(newCapacity));
    mCapacity = newCapacity;
    const uint32_t mask = newCapacity - 1;
    for (uint32_t j = 0; j < oldCapacity; ++j) {
        if (!old[j].used) continue;
        uint32_t i = hash_u32(old[j].id) & mask;
        while (mSlots[i].used) i = (i + 1) & mask;
        mSlots[i] = old[j];
    }
    mSystem.deallocate(old);
}

AllocationRecord* TrackDebugAllocator::find_or_insert(uint32_t id) {
    if (Slot* s = find_slot(id)) return &s->record;
    if ((mCount + 1) * 10 > mCapacity * 7) rehash(mCapacity ? mCapacity * 2 : 64);
    const uint32_t mask = mCapacity - 1;
    uint32_t i = hash_u32(id) & mask;
    while (mSlots[i].used) i = (i + 1) & mask;
    mSlots[i].id = id;
    mSlots[i].used = 1;
    mSlots[i].record = AllocationRecord{};
    ++mCount;
    return &mSlots[i].record;
}

void TrackDebugAllocator::erase(uint32_t id) {
    Slot* s = find_slot(id);
    if (!s) return;
    // Backward-shift deletion keeps every probe chain unbroken.
    const uint32_t mask = mCapacity - 1;
    uint32_t hole = static_cast<uint32_t>(s - mSlots);
    for (uint32_t i = (hole + 1) & mask; mSlots[i].used; i = (i + 1) & mask) {
        const uint32_t home = hash_u32(mSlots[i].id) & mask;
        // Move slot i into the hole when its home is not cyclically within (hole, i].
        const bool stays = (hole <= i) ? (home > hole && home <= i) : (home > hole || home <= i);
        if (!stays) {
            mSlots[hole] = mSlots[i];
            hole = i;
        }
    }
    mSlots[hole].used = 0;
    --mCount;
}

void TrackDebugAllocator::capture_into(uint32_t id) {
    std::lock_guard<std::mutex> lock(mMutex);
    AllocationRecord* r = find_or_insert(id);
    r->count = callstack_capture(r->frames, 16);
}

void* TrackDebugAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    if (!is_power_of_two(alignment)) QEL_ASSERT_MSG("Track debug allocator: Non power of two alignment not allowed.");
    const uint32_t h = heap_header::header_size(alignment);
    char* block = static_cast<char*>(mSystem.allocate(size + h, alignment));
    if (!block) return nullptr;
    void* user = block + h;
    heap_header::word0(user) = reinterpret_cast<uint64_t>(this);
    heap_header::word1(user) = h;
    const uint32_t id = mNextId.fetch_add(1, std::memory_order_relaxed);
    heap_header::word2(user) = id;
    capture_into(id);
    const uint64_t n = allocation_size(user);
    mAllocatedBytes.fetch_add(n, std::memory_order_relaxed);
    mLiveBytes.fetch_add(n, std::memory_order_relaxed);
    mAllocationCount.fetch_add(1, std::memory_order_relaxed);
    return user;
}

void TrackDebugAllocator::deallocate(void* pointer) {
    if (!pointer) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCapacity) erase(allocation_id(pointer));
    }
    const uint64_t n = allocation_size(pointer);
    mSystem.deallocate(static_cast<char*>(pointer) - heap_header::word1(pointer));
    mFreedBytes.fetch_add(n, std::memory_order_relaxed);
    mLiveBytes.fetch_sub(n, std::memory_order_relaxed);
    mFreeCount.fetch_add(1, std::memory_order_relaxed);
}

void* TrackDebugAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
    if (size == 0 || !is_power_of_two(alignment))
        QEL_ASSERT_MSG("Track debug allocator: Null reallocation not supported.");
    if (!pointer) return allocate(size, alignment);
    const uint32_t id = allocation_id(pointer);
    const uint64_t oldBytes = allocation_size(pointer);
    const uint32_t oldH = heap_header::word1(pointer);
    const uint32_t h = heap_header::header_size(alignment);
    char* block;
    if (h == oldH) {
        block = static_cast<char*>(mSystem.reallocate(static_cast<char*>(pointer) - oldH, size + h, alignment));
        if (!block) return nullptr;
    } else {
        block = static_cast<char*>(mSystem.allocate(size + h, alignment));
        if (!block) return nullptr;
        void* oldBlock = static_cast<char*>(pointer) - oldH;
        const uint64_t oldUser = heap_header::word0(oldBlock) - heap_header::word1(oldBlock) - oldH;
        const uint64_t keep = oldUser < size ? oldUser : size;
        if (keep) std::memcpy(block + h, pointer, static_cast<size_t>(keep));
        mSystem.deallocate(oldBlock);
    }
    mFreedBytes.fetch_add(oldBytes, std::memory_order_relaxed);
    mLiveBytes.fetch_sub(oldBytes, std::memory_order_relaxed);
    void* user = block + h;
    heap_header::word0(user) = reinterpret_cast<uint64_t>(this);
    heap_header::word1(user) = h;
    heap_header::word2(user) = id;
    capture_into(id);
    const uint64_t n = allocation_size(user);
    mAllocatedBytes.fetch_add(n, std::memory_order_relaxed);
    mLiveBytes.fetch_add(n, std::memory_order_relaxed);
    mReallocationCount.fetch_add(1, std::memory_order_relaxed);
    return user;
}

uint64_t TrackDebugAllocator::allocation_size(void* pointer) {
    return mSystem.allocation_size(static_cast<char*>(pointer) - heap_header::word1(pointer));
}

uint32_t TrackDebugAllocator::record_count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
}

bool TrackDebugAllocator::find_record(uint32_t id, AllocationRecord* out) {
    std::lock_guard<std::mutex> lock(mMutex);
    Slot* s = find_slot(id);
    if (!s) return false;
    if (out) *out = s->record;
    return true;
}

void TrackDebugAllocator::report_live_blocks(uint8_t level) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (uint32_t i = 0; i < mCapacity; ++i) {
        if (!mSlots[i].used) continue;
        QEL_LOG(level, "TrackDebugAllocator", "Live allocation %u:", mSlots[i].id);
        callstack_log(mSlots[i].record.frames, mSlots[i].record.count, level);
    }
}

}  // namespace qel
