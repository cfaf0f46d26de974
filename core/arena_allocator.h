#pragma once
// ArenaAllocator, thread-safe bump allocation that starts again from
// the beginning when its last live block is freed. Block header as the stack
// allocator's: previous offset, gap + 16, footprint (unsigned 32-bit each).
#include <cstdint>
#include <mutex>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

class ArenaAllocator : public Allocator {
public:
    ArenaAllocator(Allocator* parent, uint32_t capacity);
    ArenaAllocator(Allocator& parent, uint32_t capacity) : ArenaAllocator(&parent, capacity) {}
    ~ArenaAllocator() override = default;
    ArenaAllocator(const ArenaAllocator&) = delete;
    ArenaAllocator& operator=(const ArenaAllocator&) = delete;

    // A block that would reach the end of the buffer logs "Arena Allocator: Out of
    // memory." and returns null.
    void* allocate(uint64_t size, uint32_t alignment) override;
    // A new block holding the old block's bytes (at most the new size); the old
    // block's live count carries over to the new one. Size 0 returns null.
    void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
    // Counts down; at 0 live allocations the offset returns to 0.
    void deallocate(void* pointer) override;
    // The block's footprint; 0 for null.
    uint64_t allocation_size(void* pointer) override;

    // Whether the pointer lies inside the buffer (start included, end excluded).
    bool owns(const void* pointer);
    uint32_t live_allocations();
    uint32_t offset();

private:
    void* allocate_locked(uint64_t size, uint32_t alignment);

    [[maybe_unused]] Allocator* mParent;  // the buffer frees itself through its own copy
    std::mutex mMutex;
    uint32_t mOffset = 0;
    uint32_t mLiveAllocations = 0;
    RawVector<uint8_t> mBuffer;
};

}  // namespace qel
