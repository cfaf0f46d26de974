#pragma once
// DepthResolvePass: multisampled depth resolved to the farthest sample of
// each pixel (the least value: depth is reversed), by a full-screen draw that
// writes depth (programs 110 and 96). The software device offers only the
// sample-zero and average depth resolves; this stands in for the device
// layer's "Min" resolve wherever a render mode resolves multisampled depth.
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

class DepthResolvePass {
public:
    static constexpr uint32_t kVertexProgram = 110;
    static constexpr uint32_t kFragmentProgram = 96;

    DepthResolvePass() = default;
    ~DepthResolvePass() = default;
    DepthResolvePass(const DepthResolvePass&) = delete;
    DepthResolvePass& operator=(const DepthResolvePass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    // Both D32_Float; writes every pixel of (0, 0, width, height) of `depth`.
    bool execute(CommandBuffer* cmd, uint32_t width, uint32_t height, RenderTexture* msDepth, RenderTexture* depth);

    VulkanDevice* device = nullptr;
    GraphicsPipeline* pipeline = nullptr;
};

}  // namespace qel
