#pragma once
// ForwardPass: rasterises every meshlet instance of the GPU scene into a colour
// (RG11B10_Float) and a depth (D32_Float) target in one lit pass, one graphics
// pipeline per batch of the batch pass. Program 97 turns each batch into one
// indexed draw per meshlet instance (its words as indices), so the device
// transforms each vertex a meshlet shares once; the draws of a batch are one
// indirect-count draw whose count is the batch's instance count. And the
// multisample resolve (program 38), which averages only the samples geometry
// covered and writes the coverage target.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

class GlobalResources;
class RenderingScene;
class TransientPool;

struct ForwardPassArgs {
    RenderingScene* scene = nullptr;
    GlobalResources* globals = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    CommandBuffer* cmd = nullptr;
    GraphicsBuffer* batchArguments = nullptr;
    GraphicsBuffer* batchIndirection = nullptr;
    RenderTexture* color = nullptr;  // RG11B10_Float, single- or multisampled
    RenderTexture* depth = nullptr;  // D32_Float, same sample count
    TransientPool* pool = nullptr;   // the per-meshlet draw commands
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

class ForwardPass {
public:
    static constexpr uint32_t kBatchCount = 4;
    static constexpr uint32_t kFirstProgram = 30;
    static constexpr uint32_t kResolveProgram = 38;
    static constexpr uint32_t kDrawListProgram = 97;
    static constexpr uint32_t kDrawCommandBytes = 20;
    static constexpr uint32_t kDrawListGroup = 256;

    explicit ForwardPass(Allocator* allocator) : mAllocator(allocator) {}
    ForwardPass(const ForwardPass&) = delete;
    ForwardPass& operator=(const ForwardPass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    bool execute(const ForwardPassArgs& args);
    bool resolve(const MsaaResolveArgs& args);
    void bind_scene(const ForwardPassArgs& args, GraphicsPipeline* pipeline);
    // Program 97 over the batch pass's results, into a buffer of
    // draw_list_bytes(n): four regions of up to n draw commands (20 bytes
    // each), one per batch, then the four draw counts at draw_counts_offset(n),
    // then the program's own scan words.
    void record_draw_list(const ForwardPassArgs& args, GraphicsBuffer* commands);
    static uint64_t draw_counts_offset(uint32_t n) { return uint64_t(kDrawCommandBytes) * kBatchCount * n; }
    static uint64_t draw_list_bytes(uint32_t n) {
        return draw_counts_offset(n) + 4ull * kBatchCount * (1ull + draw_list_groups(n));
    }
    static uint32_t draw_list_groups(uint32_t n) { return (n + kDrawListGroup - 1) / kDrawListGroup; }

    // Image-space groups of 8 x 8 pixels.
    static uint32_t group_count(uint32_t pixels) { return (pixels + 7u) / 8u; }

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    GraphicsPipeline* mPipelines[kBatchCount] = {};
    ComputeShader* mResolve = nullptr;
    ComputeShader* mDrawList = nullptr;
};

}  // namespace qel
