// TrackDebugAllocator.
#include "core/track_debug_allocator.h"

#include "core/bits.h"
#include "core/log.h"
#include "core/os.h"

namespace qel {

TrackDebugAllocator::~TrackDebugAllocator() {
    // The map's destructor empties it and frees its block through mSystem; live
    // records are discarded without a report.
    std::lock_guard<std::mutex> lock(mMutex);
    // Clearing under the lock keeps it from running at the same time as a record update on another
    // thread.
    mRecords.clear();
}

uint32_t TrackDebugAllocator::allocation_id(void* pointer) { return heap_header::word2(pointer); }

void TrackDebugAllocator::capture_into(uint32_t id) {
    std::lock_guard<std::mutex> lock(mMutex);
    // operator[] creates the record when it is missing; an existing record (a reallocated block
    // keeps its id) has its stack overwritten.
    AllocationRecord& r = mRecords[id];
    // At most 16 frames are kept, the size of frames.
    r.count = capture_stack_trace(r.frames, 16);
}

void* TrackDebugAllocator::place_block(char* block, uint32_t h, uint32_t id) {
    void* user = block + h;
    heap_header::word0(user) = reinterpret_cast<uint64_t>(this);
    heap_header::word1(user) = h;
    heap_header::word2(user) = id;
    capture_into(id);
    // Allocate and reallocate both pass through here, so every placed block adds its full size,
    // headers included, to both the allocated and the live totals.
    const uint64_t n = allocation_size(user);
    mAllocatedBytes.fetch_add(n, std::memory_order_relaxed);
    mLiveBytes.fetch_add(n, std::memory_order_relaxed);
    return user;
}

void* TrackDebugAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    if (!is_power_of_two(alignment)) QEL_ASSERT_MSG("Track debug allocator: Non power of two alignment not allowed.");
    const uint32_t h = heap_header::header_size(alignment);
    char* block = static_cast<char*>(mSystem.allocate(size + h, alignment));
    if (!block) return nullptr;
    // Each new block takes the next value of the counter as its id.
    void* user = place_block(block, h, mNextId.fetch_add(1, std::memory_order_relaxed));
    mAllocationCount.fetch_add(1, std::memory_order_relaxed);
    return user;
}

void TrackDebugAllocator::deallocate(void* pointer) {
    if (!pointer) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // No erase is done on a map that has no buckets yet, because it holds no record.
        if (mRecords.mBuckets > 0) mRecords.erase(allocation_id(pointer));
    }
    // The size is read before the block and its header are freed.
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
    // The id is carried over, so the block keeps a single record, and place_block replaces its
    // stack with this call's.
    const uint32_t id = allocation_id(pointer);
    const uint64_t oldBytes = allocation_size(pointer);
    const uint32_t h = heap_header::header_size(alignment);
    char* block = heap_header::move_tracked_block(mSystem, pointer, size, alignment);
    if (!block) return nullptr;
    // The old size counts as freed and the new size as allocated; because the allocation and free
    // counts stay the same, live_allocations does not change.
    mFreedBytes.fetch_add(oldBytes, std::memory_order_relaxed);
    mLiveBytes.fetch_sub(oldBytes, std::memory_order_relaxed);
    void* user = place_block(block, h, id);
    mReallocationCount.fetch_add(1, std::memory_order_relaxed);
    return user;
}

uint64_t TrackDebugAllocator::allocation_size(void* pointer) {
    return mSystem.allocation_size(static_cast<char*>(pointer) - heap_header::word1(pointer));
}

uint32_t TrackDebugAllocator::record_count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
}

bool TrackDebugAllocator::find_record(uint32_t id, AllocationRecord* out) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A map that has no buckets yet has no records, so the lookup is skipped.
    if (mRecords.mBuckets == 0) return false;
    auto it = mRecords.find(id);
    if (it == mRecords.end()) return false;
    // A null out makes this a plain existence check.
    if (out) *out = it->value;
    return true;
}

void TrackDebugAllocator::report_live_blocks(uint8_t level) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The lock is held for the whole report, so no record can change while it is being logged.
    for (auto& entry : mRecords) {
        QEL_LOG(level, "TrackDebugAllocator", "Live allocation %u:", entry.key);
        print_callstack(entry.value.frames, entry.value.count, level);
    }
}

}  // namespace qel
