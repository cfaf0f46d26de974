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

struct MsaaResolveArgs {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t samples = 0;  // 2, 4 or 8 as the mode asks; the resolve reads the targets' own count
    CommandBuffer* cmd = nullptr;
    RenderTexture* msColor = nullptr;
    RenderTexture* msDepth = nullptr;
    RenderTexture* resolvedColor = nullptr;  // single-sampled, UAV
    RenderTexture* coverage = nullptr;       // RG8, single-sampled, UAV
};

// Records a multisample resolve program: push constants {width, height,
// samples}, the multisampled colour and the resolved colour under the
// program's names, "_DepthTextureMS" and "_CoverageTextureRW"; one group per
// 8 x 8 pixels. False, recording nothing, when the program or a target is missing.
bool record_msaa_resolve(ComputeShader* program, const MsaaResolveArgs& args, const char* msColorName,
                         const char* resolvedName);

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
