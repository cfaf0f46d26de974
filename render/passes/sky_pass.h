#pragma once
// SkyPass: the environment behind the scene. One full-screen triangle at the
// far plane, depth-tested (greater-or-equal: depth is reversed; no depth
// writes) against the view's depth, so it fills only the pixels no geometry
// covered; the sky programs (24, 25) show the radiance of the view's
// environment map in each pixel's direction, black without one.
#include <cstdint>

#include "gpu/gpu_types.h"
#include "gpu/texture_types.h"

namespace qel {

class GlobalResources;
class RenderingScene;

struct SkyPassArgs {
    RenderingScene* scene = nullptr;
    GlobalResources* globals = nullptr;
    uint32_t width = 0;  // the camera's resolution
    uint32_t height = 0;
    CommandBuffer* commandBuffer = nullptr;
    RenderTexture* colorTarget = nullptr;  // the colour format
    RenderTexture* depthTarget = nullptr;  // the depth format, holding the view's depth
};

// What the sky programs read, taken from the scene and the globals.
struct SkyBindings {
    ConstantBuffer* globalConstants = nullptr;  // "_GlobalCB"
    GraphicsBuffer* cameras = nullptr;          // "CamBuff"
    GraphicsBuffer* envMaps = nullptr;          // "Env Lights"
    Texture** textures2D = nullptr;
    uint32_t textureCount = 0;
    Sampler** samplers = nullptr;
    uint32_t samplerCount = 0;
};

class SkyPass {
public:
    static constexpr uint32_t kVertexProgram = 24;
    static constexpr uint32_t kFragmentProgram = 25;

    SkyPass() = default;
    ~SkyPass() = default;
    SkyPass(const SkyPass&) = delete;
    SkyPass& operator=(const SkyPass&) = delete;

    // RenderPipeline gives RG11B10_Float and D32_Float.
    bool init(VulkanDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat);
    void reload();
    void release();
    bool execute(const SkyPassArgs& args);
    // The same draw with its resources given one by one.
    bool record(CommandBuffer* cmd, uint32_t width, uint32_t height, RenderTexture* colorTarget,
                RenderTexture* depthTarget, const SkyBindings& bindings);

    static SkyBindings bindings_of(RenderingScene& scene, GlobalResources& globals);

    VulkanDevice* device = nullptr;
    ETextureFormat colorFormat = ETextureFormat::None;
    ETextureFormat depthFormat = ETextureFormat::None;
    GraphicsPipeline* pipeline = nullptr;
};

}  // namespace qel
