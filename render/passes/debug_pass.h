#pragma once
// DebugPass: the Debug render mode. Draws every meshlet instance of the GPU
// scene straight into the renderer's colour target with one graphics pipeline
// (programs 94 and 95); the fragment program shows the channel that the
// per-view constants' debugView names (EDebugView).
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/texture_types.h"

namespace qel {

class GlobalResources;
class RenderingScene;

struct DebugPassArgs {
    RenderingScene* scene = nullptr;
    GlobalResources* globals = nullptr;
    CommandBuffer* cmd = nullptr;
    uint32_t width = 0;  // the camera's resolution
    uint32_t height = 0;
    RenderTexture* color = nullptr;  // the renderer's colour target
    RenderTexture* depth = nullptr;  // pooled D32_Float, full size
};

class DebugPass {
public:
    static constexpr uint32_t kVertexProgram = 94;
    static constexpr uint32_t kFragmentProgram = 95;

    explicit DebugPass(Allocator* allocator) : mAllocator(allocator) {}
    DebugPass(const DebugPass&) = delete;
    DebugPass& operator=(const DebugPass&) = delete;

    bool init(VulkanDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat);
    void reload();
    void release();
    // Clears the targets (opaque black, far depth) and draws the scene's
    // instances; false, with nothing recorded, without pipeline or targets.
    bool execute(const DebugPassArgs& args);

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    ETextureFormat mColorFormat = ETextureFormat::None;
    ETextureFormat mDepthFormat = ETextureFormat::None;
    GraphicsPipeline* mPipeline = nullptr;
};

}  // namespace qel
