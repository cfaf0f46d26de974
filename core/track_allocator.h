#pragma once
// The aligned heap plus live byte and block counters.
//
// Block layout: a tracking header of H = max(16, alignment) bytes ends at the user
// pointer (owner address, then H); the block itself comes from the embedded
// SystemAllocator, whose own header ends where the tracking header starts.
#include <atomic>
#include <cstdint>

#include "core/system_allocator.h"

namespace qel {

class TrackAllocator : public Allocator {
public:
    TrackAllocator() = default;
    ~TrackAllocator() override = default;

    void* allocate(uint64_t size, uint32_t alignment) override;
    void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
    void deallocate(void* pointer) override;
    // Requested size + tracking header + system header.
    uint64_t allocation_size(void* pointer) override;

    uint64_t live_bytes() const { return mLiveBytes.load(std::memory_order_relaxed); }
    uint64_t live_allocations() const { return mLiveAllocations.load(std::memory_order_relaxed); }
    // The leak test of the memory globals.
    bool no_leaks() const { return live_allocations() == 0; }

private:
    SystemAllocator mSystem;
    std::atomic<uint64_t> mLiveBytes{0};
    std::atomic<uint64_t> mLiveAllocations{0};
};

}  // namespace qel
