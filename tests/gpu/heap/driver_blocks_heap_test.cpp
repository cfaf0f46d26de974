// The table of the driver's live blocks grows with heap requests of its own,
// on the thread whose request fills half of it. A recording count leaves out
// exactly those requests: every other one, the driver's blocks included,
// stays counted, and another thread's growth is not the caller's.
#include <gtest/gtest.h>

#include <thread>

#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_driver_blocks.h"
#include "heap_counter.h"
#include "support/engine_scope.h"

namespace qel {
namespace {

// Enough live blocks to make an empty table grow more than once.
constexpr uint32_t kBlocks = 600;

void allocate_blocks(const VkAllocationCallbacks* callbacks, void** blocks) {
    for (uint32_t i = 0; i < kBlocks; ++i)
        blocks[i] = callbacks->pfnAllocation(nullptr, 32, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
}

void free_blocks(const VkAllocationCallbacks* callbacks, void** blocks) {
    for (uint32_t i = 0; i < kBlocks; ++i) callbacks->pfnFree(nullptr, blocks[i]);
}

TEST(DriverBlocksHeap, TableGrowthIsWhatARecordingCountLeavesOut) {
    test::EngineScope engine;
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    const VkAllocationCallbacks* callbacks = vk_backend::allocation_callbacks();
    ASSERT_NE(callbacks, nullptr);
    ASSERT_EQ(vk_backend::driver_block_count(), 0u);
    void* blocks[kBlocks] = {};
    void* othersBlocks[kBlocks] = {};

    // Each growth is one request of the heap, besides one per driver block.
    const uint32_t before = vk_backend::driver_block_table_requests();
    test::begin_heap_count();
    allocate_blocks(callbacks, blocks);
    const uint64_t counted = test::end_heap_count();
    const uint32_t growths = vk_backend::driver_block_table_requests() - before;
    for (void* block : blocks) ASSERT_NE(block, nullptr);
    EXPECT_GT(growths, 1u);
    EXPECT_EQ(counted, kBlocks + growths);
    free_blocks(callbacks, blocks);

    // The table went with the last block: the same growth again, left out.
    ASSERT_EQ(vk_backend::driver_block_count(), 0u);
    test::begin_heap_count();
    allocate_blocks(callbacks, blocks);
    EXPECT_EQ(test::end_recording_count(), kBlocks);
    EXPECT_EQ(vk_backend::driver_block_table_requests() - before, 2 * growths);

    // With this thread's blocks live, another thread's make the table grow
    // there; this thread's count of table requests does not move.
    const uint32_t mine = vk_backend::driver_block_table_requests();
    uint32_t theirs = 0;
    std::thread other([&] {
        allocate_blocks(callbacks, othersBlocks);
        theirs = vk_backend::driver_block_table_requests();
        free_blocks(callbacks, othersBlocks);
    });
    other.join();
    EXPECT_GT(theirs, 0u);
    EXPECT_EQ(vk_backend::driver_block_table_requests(), mine);
    free_blocks(callbacks, blocks);
    GraphicsAPI::reset_backend();
}

}  // namespace
}  // namespace qel
