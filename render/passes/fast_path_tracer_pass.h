#pragma once
// FastPathTracerPass: lights the visibility pass's targets with compute
// programs that trace ray queries against the scene. The indirect stage
// classifies 8 x 8 tiles, builds a per-tile environment distribution and
// spends the camera's samples in up to four iterations, refining the tile
// list between them through indirect dispatch records; the direct stage adds
// the shadowed punctual lights and emission once over the view. Both write
// the RG11B10 colour target. Every lighting program has a variant per sample
// count of the visibility targets (1, 2, 4, 8).
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

class GlobalResources;
class RenderingScene;
class TransientPool;

struct FastPathTracerArgs {
    TransientPool* pool = nullptr;
    RenderingScene* scene = nullptr;
    GlobalResources* globals = nullptr;
    CommandBuffer* cmd = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t spp = 0;
    uint8_t sampleRate = 0;  // ESampleCount of the visibility targets: 0 one .. 3 eight samples
    RenderTexture* visibility = nullptr;  // R32_UInt, multisampled when the rate is not 0
    RenderTexture* gbuffer0 = nullptr;    // RG32_UInt, likewise
    RenderTexture* gbuffer1 = nullptr;    // R32_UInt, likewise
    RenderTexture* depth = nullptr;       // D32_Float, single-sampled
    RenderTexture* coverage = nullptr;    // RG8, only when the rate is not 0
    RenderTexture* msDepth = nullptr;     // only when the rate is not 0
    RenderTexture* color = nullptr;       // RG11B10_Float, single-sampled, UAV
};

// How the indirect stage spends a camera's samples.
struct FptIterations {
    uint32_t iterations = 1;
    uint32_t samplesPerIteration = 1;
};
// min(max(spp, 1), 4) iterations of max(1, ceil(spp / iterations)) samples.
FptIterations fpt_iterations(uint32_t spp);

class FastPathTracerPass {
public:
    static constexpr uint32_t kRates = 4;
    static constexpr uint32_t kDirectPrograms[kRates] = {50, 51, 52, 53};
    static constexpr uint32_t kIndirectLightsPrograms[kRates] = {54, 56, 57, 58};
    static constexpr uint32_t kIndirectNoLightsPrograms[kRates] = {55, 59, 60, 61};
    static constexpr uint32_t kDispatchInitProgram = 62;
    static constexpr uint32_t kClassifyProgram = 63;
    static constexpr uint32_t kClassifyMsProgram = 64;
    static constexpr uint32_t kTileCdfPrograms[kRates] = {10, 11, 12, 13};
    static constexpr uint32_t kRefineProgram = 65;
    static constexpr uint32_t kHeatmapProgram = 66;
    // Dispatch records of 12 bytes (group counts x, y, z), one per iteration.
    static constexpr uint32_t kRecordBytes = 12;
    static constexpr uint32_t kMaxIterations = 4;
    static constexpr uint32_t kTileCdfBytes = 144;

    explicit FastPathTracerPass(Allocator* allocator) : mAllocator(allocator) {}
    FastPathTracerPass(const FastPathTracerPass&) = delete;
    FastPathTracerPass& operator=(const FastPathTracerPass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    // Each stage returns false, recording nothing, when its programs, the
    // scene's top level, a target or a pooled buffer is missing, or the
    // sample rate is outside 0-3.
    bool execute_indirect(const FastPathTracerArgs& args);
    bool execute_direct(const FastPathTracerArgs& args);
    bool build_tile_cdf(const FastPathTracerArgs& args, GraphicsBuffer* arguments, GraphicsBuffer* tileList,
                        GraphicsBuffer* tileCdf);
    void bind_scene(const FastPathTracerArgs& args, ComputeShader* program);
    // A debug view of the colour's noise over the colour target; the render
    // pipeline does not call it.
    bool draw_variance_heatmap(const FastPathTracerArgs& args);

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    ComputeShader* mDirect[kRates] = {};
    ComputeShader* mIndirectLights[kRates] = {};
    ComputeShader* mIndirectNoLights[kRates] = {};
    ComputeShader* mDispatchInit = nullptr;
    ComputeShader* mClassify = nullptr;
    ComputeShader* mClassifyMs = nullptr;
    ComputeShader* mTileCdf[kRates] = {};
    ComputeShader* mRefine = nullptr;
    ComputeShader* mHeatmap = nullptr;
};

}  // namespace qel
