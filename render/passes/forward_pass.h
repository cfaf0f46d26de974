#pragma once
// ForwardPass: draws every meshlet instance of the GPU scene into a colour
// (RG11B10_Float) and a depth (D32_Float) target, lit. The rasteriser writes
// only each sample's triangle into a visibility target (R32_UInt) and the
// depth, one graphics pipeline per batch of the batch pass; a compute program
// then lights each pixel once per surface it shows (program 98, or 38 with
// multisampling, which also resolves: the average over the covered samples and
// the coverage target). Shading after visibility spends the lighting and
// above all the shadow rays on what is seen, in full SIMD groups, where
// shading fragments spent them on every small triangle's 4 x 4 stamps, on
// every triangle of a multisampled pixel and on overdraw. Program 97 turns each batch into indexed draws over the meshlet
// words, one per run of following meshlets of one entity and material, so the
// device transforms each vertex a meshlet shares once; the draws index the
// view's copy of the words, in which the triangles the camera cannot see are
// collapsed to a point. Shadows towards the first shadowing directional
// light come from its light-space grid (ShadowGridPass), rebuilt only when
// the scene's geometry or that light changed.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/texture_types.h"
#include "render/passes/shadow_grid_pass.h"
#include "shaders/shared/forward_dispatch.h"
#include "shaders/shared/gpu_geometry.h"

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
    RenderTexture* color = nullptr;  // RG11B10_Float, single-sampled, UAV: the lit view
    RenderTexture* depth = nullptr;  // D32_Float, `samples` samples
    TransientPool* pool = nullptr;   // the draw commands and the visibility target
    ESampleCount samples = ESampleCount::One;
    RenderTexture* coverage = nullptr;  // RG8, single-sampled, UAV: written with multisampling
    // The draw commands of these batch results (record_draw_commands), which
    // no camera changes; null: the pass lists them itself.
    GraphicsBuffer* drawCommands = nullptr;
};

class ForwardPass {
public:
    static constexpr uint32_t kBatchCount = 4;
    static constexpr uint32_t kFirstProgram = 30;
    static constexpr uint32_t kShadeMultisampledProgram = 38;
    static constexpr uint32_t kDrawListProgram = 97;
    static constexpr uint32_t kShadeProgram = 98;
    // The draws over the view's copy of the words, where each triangle's
    // first corner is a vertex of its own: one vertex program, then the
    // fragment programs of the batches drawn whole and of the clipped ones.
    static constexpr uint32_t kWordVertexProgram = 101;
    static constexpr uint32_t kWordFragmentProgram = 102;
    static constexpr uint32_t kWordClippedProgram = 103;
    static constexpr uint32_t kDrawCommandBytes = 20;

    explicit ForwardPass(Allocator* allocator) : mAllocator(allocator) {}
    ForwardPass(const ForwardPass&) = delete;
    ForwardPass& operator=(const ForwardPass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    bool execute(const ForwardPassArgs& args);
    void bind_scene(const ForwardPassArgs& args, GraphicsPipeline* pipeline);
    // Program 97 over the batch pass's results, into a buffer of
    // draw_list_bytes(n): four regions of up to n draw commands (20 bytes
    // each), one per batch, then the four draw counts at draw_counts_offset(n),
    // then the program's own scan words; and the view's indices, 192 per slot
    // (view_indices_bytes(n)), which the draws index. The commands depend on
    // the batches alone, the indices on the camera too.
    void record_draw_list(const ForwardPassArgs& args, GraphicsBuffer* commands, GraphicsBuffer* indices);
    void record_draw_commands(const ForwardPassArgs& args, GraphicsBuffer* commands);
    void record_view_indices(const ForwardPassArgs& args, GraphicsBuffer* commands, GraphicsBuffer* indices);
    static uint64_t view_indices_bytes(uint32_t n) { return 4ull * kMeshletWordCount * n; }
    // Whether the view's copy of n slots' words fits one storage binding;
    // where it does not, the draws index the scene's words, unculled.
    bool culls_per_view(uint32_t n) const { return view_indices_bytes(n) <= mMaxViewIndexBytes; }
    static uint64_t draw_counts_offset(uint32_t n) { return uint64_t(kDrawCommandBytes) * kBatchCount * n; }
    static uint64_t draw_list_bytes(uint32_t n) {
        return draw_counts_offset(n) + 4ull * kBatchCount * (1ull + draw_list_groups(n));
    }
    static uint32_t draw_list_groups(uint32_t n) { return (n + kForwardDrawListGroup - 1) / kForwardDrawListGroup; }

    // Image-space groups of 8 x 8 pixels.
    static uint32_t group_count(uint32_t pixels) { return (pixels + 7u) / 8u; }

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    GraphicsPipeline* mPipelines[kBatchCount] = {};      // over the scene's words
    GraphicsPipeline* mWordPipelines[kBatchCount] = {};  // over the view's copy
    ComputeShader* mShade = nullptr;
    ComputeShader* mShadeMultisampled = nullptr;
    ComputeShader* mDrawList = nullptr;
    uint64_t mMaxViewIndexBytes = 0;  // the device's largest storage binding
    ShadowGridPass mShadowGrid;       // the sun's shadows, shared by the views of a step
    GraphicsBuffer* mTileQueue = nullptr;  // the shading's next tile
    GraphicsBuffer* mZeros = nullptr;      // host-written zeros that restart the queue

private:
    void release_programs();
    bool shade(const ForwardPassArgs& args, RenderTexture* visibility);
    void record_draw_list_stage(const ForwardPassArgs& args, GraphicsBuffer* commands, GraphicsBuffer* indices,
                                uint32_t stage);
};

}  // namespace qel
