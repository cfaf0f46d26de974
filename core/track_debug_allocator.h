#pragma once
// TrackDebugAllocator, the aligned heap plus full byte and call
// Counters and, for every live block, the call stack that allocated it.
//
// Header: H = max(16, alignment) bytes in front of the user pointer whose last 16
// hold the owner's address, H and the allocation id (unsigned 32-bit each for the
// last two); the block comes from the embedded SystemAllocator (two headers).
//
// The record map is the engine HashMap from allocation id to record,
// created without buckets on the embedded SystemAllocator.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/hash_map.h"
#include "core/system_allocator.h"

namespace qel {

struct AllocationRecord {
    uint64_t frames[16] = {};
    uint16_t count = 0;
};

class TrackDebugAllocator : public Allocator {
public:
    TrackDebugAllocator() = default;
    // Empties the record map and frees its storage; live records are discarded.
    ~TrackDebugAllocator() override;
    TrackDebugAllocator(const TrackDebugAllocator&) = delete;
    TrackDebugAllocator& operator=(const TrackDebugAllocator&) = delete;

    void* allocate(uint64_t size, uint32_t alignment) override;
    void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
    void deallocate(void* pointer) override;
    uint64_t allocation_size(void* pointer) override;

    uint64_t allocated_bytes() const { return mAllocatedBytes.load(std::memory_order_relaxed); }
    uint64_t freed_bytes() const { return mFreedBytes.load(std::memory_order_relaxed); }
    uint64_t live_bytes() const { return mLiveBytes.load(std::memory_order_relaxed); }
    uint64_t allocation_count() const { return mAllocationCount.load(std::memory_order_relaxed); }
    uint64_t reallocation_count() const { return mReallocationCount.load(std::memory_order_relaxed); }
    uint64_t free_count() const { return mFreeCount.load(std::memory_order_relaxed); }
    uint64_t live_allocations() const { return allocation_count() - free_count(); }
    // The leak test of the memory globals.
    bool no_leaks() const { return free_count() == allocation_count(); }

    // The id in a block's header.
    static uint32_t allocation_id(void* pointer);
    // Number of records in the map (one per live block).
    uint32_t record_count();
    // Copies the record of an id; false when there is none.
    bool find_record(uint32_t id, AllocationRecord* out);
    // Logs every live block's id and call stack at the given level (leak hunting).
    void report_live_blocks(uint8_t level);

private:
    void capture_into(uint32_t id);
    // Writes the header in front of block + h, records the call stack under the
    // id and counts the block's bytes; returns the user pointer.
    void* place_block(char* block, uint32_t h, uint32_t id);

    SystemAllocator mSystem;
    std::atomic<uint64_t> mAllocatedBytes{0};
    std::atomic<uint64_t> mFreedBytes{0};
    std::atomic<uint64_t> mLiveBytes{0};
    std::atomic<uint64_t> mAllocationCount{0};
    std::atomic<uint64_t> mReallocationCount{0};
    std::atomic<uint64_t> mFreeCount{0};
    std::mutex mMutex;
    HashMap<uint32_t, AllocationRecord> mRecords{&mSystem};
    std::atomic<uint32_t> mNextId{0};
};

}  // namespace qel
