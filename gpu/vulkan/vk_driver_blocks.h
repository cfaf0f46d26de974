#pragma once
// The blocks of host memory handed to the driver through its allocation
// callbacks, with their sizes and allocators: a reallocation copies exactly
// the bytes the driver owns, and a free or reallocation of a pointer the
// driver was never given is refused instead of corrupting the heap.
#include <cstdint>

namespace qel {
class Allocator;
}

namespace qel::vk_backend {

struct DriverBlock {
    Allocator* allocator = nullptr;  // the one that made it
    uint64_t size = 0;               // bytes the driver asked for
};

// Records a block; false (nothing recorded) when the table cannot grow.
[[nodiscard]] bool add_driver_block(void* memory, const DriverBlock& block);
// What a block is, without removing it; false when it is not one of the driver's.
bool find_driver_block(void* memory, DriverBlock* out);
// Removes a block and says what it was; false when it is not one of the driver's.
bool take_driver_block(void* memory, DriverBlock* out);
// Blocks the driver holds now.
uint32_t driver_block_count();
// Heap requests the table made on the calling thread for its own room. It
// doubles when the driver's live blocks first fill half of it, so this moves
// once per new peak of what the driver holds, and where that peak falls
// depends on the driver's own threads: its queue thread frees a submission's
// record after signalling the fence, sometimes only during the next recording.
uint32_t driver_block_table_requests();

// Once every device is gone: frees the blocks the driver never gave back (its
// own leaks) and says how many there were, 0 when none.
uint32_t reclaim_driver_blocks(uint64_t* bytes);

}  // namespace qel::vk_backend
