#pragma once
// ReferencePTPass: the reference path tracer. A ray-tracing pipeline (ray
// generation 67, miss 68, closest hit 69) traces the camera's samples per
// pixel against the scene's top level and writes the view's colour (camera
// rays that leave the scene bring the sky into it), G-buffer 0, coverage and
// a float ray depth; a full-screen step (programs 110 and 112) then copies
// that depth into the view's depth target, so that the sky and the overlays
// depth-test against the traced image.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "gpu/gpu_types.h"

namespace qel {

class GlobalResources;
class RenderingScene;
class TransientPool;

struct ReferencePTArgs {
    RenderingScene* scene = nullptr;
    GlobalResources* globals = nullptr;
    TransientPool* pool = nullptr;
    const uint2* resolution = nullptr;  // the camera's
    uint32_t spp = 1;                   // the camera's samples per pixel
    CommandBuffer* cmd = nullptr;
    RenderTexture* color = nullptr;     // RG11B10_Float, UAV
    RenderTexture* gbuffer0 = nullptr;  // RG32_UInt, UAV
    RenderTexture* depth = nullptr;     // D32_Float
    RenderTexture* coverage = nullptr;  // RG8, UAV
};

class ReferencePTPass {
public:
    static constexpr uint32_t kRayGenProgram = 67;
    static constexpr uint32_t kMissProgram = 68;
    static constexpr uint32_t kHitProgram = 69;
    static constexpr uint32_t kDepthVertexProgram = 110;
    static constexpr uint32_t kDepthFragmentProgram = 112;

    explicit ReferencePTPass(Allocator* allocator) : mAllocator(allocator) {}
    ReferencePTPass(const ReferencePTPass&) = delete;
    ReferencePTPass& operator=(const ReferencePTPass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    // False, with nothing recorded, without pipelines, targets or a top level.
    bool execute(const ReferencePTArgs& args);

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    RTPipeline* mPipeline = nullptr;
    GraphicsPipeline* mDepthWrite = nullptr;
};

}  // namespace qel
