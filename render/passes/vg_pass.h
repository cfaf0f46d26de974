#pragma once
// VGPass: the visibility pass of the fast path tracer. Rasterises every
// meshlet instance, one graphics pipeline per batch of the batch pass, into
// three integer targets (visibility, G-buffer 0, G-buffer 1; encodings in
// shaders/shared/gbuffer.h) and a depth target. With multisampling the
// resolve (program 49) gives the single-sampled G-buffer 0 and the coverage;
// the visibility and G-buffer 1 stay multisampled for the path tracer.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "render/passes/forward_pass.h"

namespace qel {

class GlobalResources;
class RenderingScene;

struct VGPassArgs {
    RenderingScene* scene = nullptr;
    GlobalResources* globals = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    CommandBuffer* cmd = nullptr;
    GraphicsBuffer* batchArguments = nullptr;
    GraphicsBuffer* batchIndirection = nullptr;
    RenderTexture* visibility = nullptr;  // R32_UInt
    RenderTexture* gbuffer0 = nullptr;    // RG32_UInt
    RenderTexture* gbuffer1 = nullptr;    // R32_UInt
    RenderTexture* depth = nullptr;       // D32_Float; all four of one sample count
};

class VGPass {
public:
    static constexpr uint32_t kBatchCount = 4;
    static constexpr uint32_t kFirstProgram = 41;
    static constexpr uint32_t kResolveProgram = 49;

    explicit VGPass(Allocator* allocator) : mAllocator(allocator) {}
    VGPass(const VGPass&) = delete;
    VGPass& operator=(const VGPass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    // False, with nothing drawn, when a pipeline, the scene's buffers or a
    // target is missing.
    bool execute(const VGPassArgs& args);
    // MsaaResolveArgs with msColor = the multisampled G-buffer 0 and
    // resolvedColor = a single-sampled RG32_UInt UAV target.
    bool resolve(const MsaaResolveArgs& args);
    void bind_scene(const VGPassArgs& args, GraphicsPipeline* pipeline);

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    GraphicsPipeline* mPipelines[kBatchCount] = {};
    ComputeShader* mResolve = nullptr;
};

}  // namespace qel
