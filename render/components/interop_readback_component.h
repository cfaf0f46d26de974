#pragma once
// Packs the rendered camera's pixels as RGB8 into the buffer shared with CUDA
// ("Camera Color Buffer") in the post-render stage, at priority 0, so after
// every other post-render component.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

class Renderer;

class InteropReadbackComponent {
public:
    static constexpr uint8_t kPriority = 0;

    explicit InteropReadbackComponent(Allocator* allocator) : mAllocator(allocator) {}

    // Init, Shutdown and PostRender callbacks.
    void register_with(Renderer& renderer);
    // The shared buffer and its size in bytes (handed over with the interop buffers).
    void set_output(GraphicsBuffer* buffer, uint64_t size);

    bool on_init(Renderer& renderer);
    bool on_shutdown();
    // False, recording nothing, when the buffer cannot hold the packed image
    // (width x height x 3 bytes rounded up to a word) or there is none.
    bool on_post_render(Renderer& renderer, CommandBuffer* cmd, uint32_t cameraIndex);

    GraphicsBuffer* output() const { return mOutput; }
    uint64_t output_size() const { return mOutputSize; }

private:
    Allocator* mAllocator;
    GraphicsBuffer* mOutput = nullptr;
    uint64_t mOutputSize = 0;
    ComputeShader* mPipeline = nullptr;
};

// The image size a post-render readback packs: the camera's resolution, kept
// inside the colour target.
uint2 readback_extent(Renderer& renderer, uint32_t cameraIndex);

}  // namespace qel
