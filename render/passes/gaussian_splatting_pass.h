#pragma once
// GaussianSplattingPass: draws the scene's gaussian splats into the view's
// light-field target, nearest first. A compute program writes each splat's
// distance as a sort key (splats that cannot show sort last) and counts the
// visible ones into the draw arguments; GpuRadixSort sorts the keys with the
// splat indices; a compute program projects each visible splat to a 32-byte
// screen-space record (an ellipse, its depth and colour); one indirect draw
// lays them against the view's depth, each under what nearer splats left
// (premultiplied colour, source x (1 - destination alpha) + destination).
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/texture_types.h"
#include "render/passes/gpu_radix_sort.h"

namespace qel {

class GlobalResources;
class RenderingScene;
class TransientPool;

// The overlay step's arguments, shared by the splatting and light-field passes.
struct OverlayArgs {
    RenderingScene* scene = nullptr;
    GlobalResources* globals = nullptr;
    TransientPool* pool = nullptr;
    uint32_t width = 0;  // the camera's resolution
    uint32_t height = 0;
    CommandBuffer* commandBuffer = nullptr;
    RenderTexture* lightField = nullptr;  // RGBA16_Float, UAV, cleared by the caller
    RenderTexture* depth = nullptr;       // D32_Float, the view's single-sampled depth
};

// What one splatting step did. A failed step records nothing.
enum class ESplatStep : uint8_t { Drawn = 0, NoSplats = 1, Failed = 2 };

class GaussianSplattingPass {
public:
    static constexpr uint32_t kClearProgram = 74;
    static constexpr uint32_t kKeysProgram = 75;
    static constexpr uint32_t kDispatchProgram = 76;
    static constexpr uint32_t kProjectProgram = 77;
    static constexpr uint32_t kVertexProgram = 78;
    static constexpr uint32_t kFragmentProgram = 79;
    static constexpr uint32_t kGroupSize = 1024;  // splats per group of programs 75 and 77
    // The most splats whose groups fit one dispatch.
    static constexpr uint32_t kMaxSplats = 65535u * kGroupSize;

    explicit GaussianSplattingPass(Allocator* allocator) : allocator(allocator), sort(allocator) {}
    GaussianSplattingPass(const GaussianSplattingPass&) = delete;
    GaussianSplattingPass& operator=(const GaussianSplattingPass&) = delete;

    bool init(VulkanDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat);
    void reload();
    void release();
    // Destroys the pass's own programs and pipeline (not the sort's).
    void release_programs();
    // NoSplats, with nothing recorded, when the scene has none. Failed, with
    // nothing recorded, when the splats cannot be drawn: more than kMaxSplats,
    // a program, a scene buffer or a pooled buffer missing, or the sort
    // refusing them. Every cause of failure is logged once, and again only
    // after the splats were drawn or the programs were made anew.
    ESplatStep execute(const OverlayArgs& args);

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    ETextureFormat colorFormat = ETextureFormat(62);
    ETextureFormat depthFormat = ETextureFormat(62);
    GpuRadixSort sort;
    ComputeShader* programs[4] = {};  // 74 to 77
    GraphicsPipeline* splatPipeline = nullptr;
    uint32_t reportedFailures = 0;  // bits of the causes already logged

private:
    ESplatStep fail(uint32_t cause, uint32_t count, const char* reason);
};

}  // namespace qel
