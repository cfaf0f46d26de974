#pragma once
// Host readback of the colour target in the post-render stage (priority 127):
// mode 0 copies the whole target, mode 1 a region, mode 2 packs a region as
// RGB8 with program 107 and copies the packed words; all into a host-visible
// buffer of width x height x 4 bytes.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

class Renderer;

class ReadbackComponent {
public:
    static constexpr uint8_t kPriority = 127;

    explicit ReadbackComponent(Allocator* allocator) : mAllocator(allocator) {}

    // Init, Shutdown, Resize and PostRender callbacks.
    void register_with(Renderer& renderer);

    bool on_init(Renderer& renderer, uint32_t colorFormat, uint32_t width, uint32_t height);
    bool on_resize(uint32_t width, uint32_t height);
    bool on_shutdown();
    bool on_post_render(Renderer& renderer, CommandBuffer* cmd);

    uint8_t mode = 0;
    uint32_t regionX = 0;
    uint32_t regionY = 0;
    uint32_t regionWidth = 0;
    uint32_t regionHeight = 0;

    GraphicsBuffer* host_buffer() const { return mHostBuffer; }

private:
    // False (nothing kept) when the buffers of a non-empty target could not be made.
    bool create_buffers(uint32_t width, uint32_t height);
    void destroy_buffers();

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    GraphicsBuffer* mHostBuffer = nullptr;
    GraphicsBuffer* mDeviceBuffer = nullptr;
    ComputeShader* mPipeline = nullptr;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
};

}  // namespace qel
