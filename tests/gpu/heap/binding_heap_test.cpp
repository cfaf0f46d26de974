// Binding by name on a device without the validation layer: once the pools
// of the busiest frame exist, binds and dispatches take nothing from the heap.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "gpu/vulkan/vk_pipeline.h"
#include "heap_counter.h"
#include "named_binding_scene.h"
#include "support/engine_scope.h"

namespace qel {
namespace {

TEST(BindingHeap, BindsTakeNothingFromTheHeapOnceThePoolsExist) {
    test::EngineScope engine;
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    VulkanDevice* device = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(device, nullptr);
    {
        ShaderLibrary library(memory_globals::system_allocator());
        library.set_directory(QEL_TEST_SHADER_DIR);
        ASSERT_TRUE(library.load());
        CommandQueue* queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        CommandBuffer* cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        test::NamedBindingScene scene;
        scene.create(device, library.get_shader(1));
        // Frame 0 is not counted because it is the frame that creates the pools. Frames 1 and 2
        // each add their 16 binds and their one buffer set to these totals.
        uint64_t bindAllocations = 0;
        uint64_t keptSetAllocations = 0;
        for (uint32_t frame = 0; frame < 3; ++frame) {
            backend::reset_command_buffer(cmd);
            for (uint32_t i = 0; i < 16; ++i) {
                if (frame > 0) test::begin_heap_count();
                scene.bind(cmd);
                if (frame > 0) bindAllocations += test::end_heap_count();
                // Every other dispatch keeps its sets, so the next bind takes a fresh pool.
                backend::cmdb_dispatch(cmd, scene.shader, 1, 1, 1, i % 2 == 0);
            }
            if (frame > 0) test::begin_heap_count();
            // The buffer set by name after the frame's dispatches is counted apart from the binds.
            backend::cmdb_set_compute_shader_buffer(cmd, scene.shader, "_OutputBufferRW", scene.buffers[0]);
            if (frame > 0) keptSetAllocations += test::end_heap_count();
            backend::close_command_buffer(cmd);
            backend::submit_command_buffer(queue, cmd);
            backend::wait_command_queue(queue);
        }
        EXPECT_EQ(bindAllocations, 0u);
        EXPECT_EQ(keptSetAllocations, 0u);
        // Pinning the pool total after all three frames catches a frame that adds pools instead of
        // reusing those already made.
        EXPECT_EQ(scene.shader->descriptors.pools.size(), 17u);

        // The scene and command buffer go first, and the library at the end of the block, all
        // before the device they were made on is destroyed.
        scene.destroy();
        backend::destroy_command_buffer(cmd);
    }
    backend::destroy_device(device);
    GraphicsAPI::reset_backend();
}

}  // namespace
}  // namespace qel
