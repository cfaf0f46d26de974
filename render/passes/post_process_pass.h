#pragma once
// PostProcessPass: from the view's linear RG11B10 colour to the renderer's
// output target. Screen-space anti-aliasing as the camera asks (FXAA,
// programs 85/86, or the three morphological passes 87-92 with their lookup
// textures "/textures/smaa/area_tex.tga" and "/textures/smaa/search_tex.tga"),
// then grading (programs 110/93: distortion, chromatic aberration, vignette,
// exposure, tone mapper), one full-screen draw into the output.
// Multisampling modes are resolved before this pass and graded alone; given a
// multisampled view's coverage and sky, grading also puts the sky behind the
// geometry (program 100), for cameras that composites_sky accepts.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "asset_db/scene_asset.h"
#include "gpu/gpu_types.h"
#include "gpu/texture_types.h"
#include "render/passes/sky_pass.h"
#include "render/scene/gpu_records.h"

namespace qel {

class Allocator;
class GlobalResources;
class RenderingScene;
class TransientPool;

struct PostProcessArgs {
    TransientPool* pool = nullptr;
    GlobalResources* globals = nullptr;
    RenderingScene* scene = nullptr;
    const GpuCamera* camera = nullptr;  // the view's record
    CommandBuffer* commandBuffer = nullptr;
    RenderTexture* inputColor = nullptr;    // RG11B10_Float, single-sampled
    RenderTexture* outputTarget = nullptr;  // the renderer's "ColorRT"
    GraphicsBuffer* cameraBuffer = nullptr;  // the scene's "CamBuff"
    // With both, inputColor is a multisampled view's resolved colour that no
    // composite has put the sky behind yet (and no overlay drew into).
    RenderTexture* coverage = nullptr;  // RG8, the covered fraction in red
    const SkyBindings* sky = nullptr;
};

// What the programs read besides the targets, taken from the scene and the
// globals (PostProcessPass::bindings_of) or given by a test.
struct PostProcessBindings {
    ConstantBuffer* globalConstants = nullptr;  // "_GlobalCB"
    GraphicsBuffer* cameras = nullptr;          // "_CameraBuffer"
    Texture** textures2D = nullptr;             // with the distortion tables
    uint32_t textureCount = 0;
    Texture** textures3D = nullptr;  // the lookup tables
    uint32_t texture3DCount = 0;
    Sampler** samplers = nullptr;
    uint32_t samplerCount = 0;
};

class PostProcessPass {
public:
    static constexpr uint32_t kFxaaPrograms[2] = {85, 86};
    static constexpr uint32_t kSmaaEdgePrograms[2] = {87, 88};
    static constexpr uint32_t kSmaaWeightPrograms[2] = {89, 90};
    static constexpr uint32_t kSmaaBlendPrograms[2] = {91, 92};
    static constexpr uint32_t kGradingPrograms[2] = {110, 93};
    static constexpr uint32_t kGradingSkyPrograms[2] = {110, 100};

    explicit PostProcessPass(Allocator* allocator);
    ~PostProcessPass() = default;
    PostProcessPass(const PostProcessPass&) = delete;
    PostProcessPass& operator=(const PostProcessPass&) = delete;

    // Creates the pipelines and samplers and loads both lookup textures from
    // `resourcesPath`; a lookup texture that does not load is reported and
    // left out (SMAA then passes the colour through unfiltered).
    bool init(VulkanDevice* device, const char* resourcesPath, ETextureFormat outputFormat);
    // Copies the lookup textures' texels to the GPU; submits and waits.
    void upload(CommandQueue* queue, CommandBuffer* cmd);
    void reload();
    void release();
    bool execute(const PostProcessArgs& args);
    bool grade(const PostProcessArgs& args, RenderTexture* gradedInput);

    // The same steps with the program resources given one by one.
    bool execute(const PostProcessArgs& args, const PostProcessBindings& bindings);
    bool grade(const PostProcessArgs& args, const PostProcessBindings& bindings, RenderTexture* gradedInput);
    static PostProcessBindings bindings_of(RenderingScene& scene, GlobalResources& globals);

    bool smaa_ready() const { return areaTexture && searchTexture; }
    // Whether grading can put the sky behind the view for this camera: no
    // anti-aliasing filter and no lens effect reads the colour between
    // the composite and grading, so grading reads it texel by texel.
    bool composites_sky(const GpuCamera& camera) const;
    // The image-space filter the camera asks for, Off where its programs are missing.
    EAntiAliasing filter_of(const GpuCamera& camera) const;

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    ETextureFormat outputFormat = ETextureFormat::None;
    Sampler* linearSampler = nullptr;
    Sampler* pointSampler = nullptr;
    GraphicsPipeline* fxaaPipeline = nullptr;
    GraphicsPipeline* gradingPipeline = nullptr;
    GraphicsPipeline* gradingSkyPipeline = nullptr;
    AssetRef areaTextureAsset = 0;
    AssetRef searchTextureAsset = 0;
    Texture* areaTexture = nullptr;
    Texture* searchTexture = nullptr;
    GraphicsPipeline* smaaEdgePipeline = nullptr;
    GraphicsPipeline* smaaWeightPipeline = nullptr;
    GraphicsPipeline* smaaBlendPipeline = nullptr;

private:
    bool smaa(const PostProcessArgs& args, const PostProcessBindings& b, RenderTexture* output);
};

}  // namespace qel
