#pragma once
// LightFieldCompositePass: finishes the overlay step of a view. With a
// coverage target (multisampled views) it puts the separately drawn sky
// behind the geometry, colour = mix(background, colour, coverage), and lays
// the light-field target over the result (program 82); without one it only
// lays the light-field target over the colour, when something drew into it
// (program 81). Given the sky's bindings instead of a background, it works
// out the sky of each pixel the geometry does not fully cover (program 99).
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "render/passes/sky_pass.h"

namespace qel {

struct CompositeArgs {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t drawn = 0;  // 1 when an overlay wrote the light-field target
    CommandBuffer* commandBuffer = nullptr;
    RenderTexture* color = nullptr;       // RG11B10_Float, UAV; read and written
    RenderTexture* lightField = nullptr;  // RGBA16_Float, premultiplied
    RenderTexture* coverage = nullptr;    // RG8, or null
    RenderTexture* background = nullptr;  // the sky alone; given with coverage
    const SkyBindings* sky = nullptr;     // or, with coverage, what the sky is made from
};

class LightFieldCompositePass {
public:
    static constexpr uint32_t kPlainProgram = 81;
    static constexpr uint32_t kBackgroundProgram = 82;
    static constexpr uint32_t kSkyProgram = 99;

    explicit LightFieldCompositePass(Allocator* allocator) : allocator(allocator) {}
    LightFieldCompositePass(const LightFieldCompositePass&) = delete;
    LightFieldCompositePass& operator=(const LightFieldCompositePass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    bool execute(const CompositeArgs& args);

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    ComputeShader* plainProgram = nullptr;
    ComputeShader* backgroundProgram = nullptr;
    ComputeShader* skyProgram = nullptr;
};

}  // namespace qel
