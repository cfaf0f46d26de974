/*
 * Runs the last image-space steps of a view: optional FXAA or SMAA on the scene colour, then one
 * grading draw into the output target, which can also put the sky behind partly covered pixels.
 * init acquires two SMAA lookup tables through the asset database and creates empty textures for
 * them; upload must run afterwards to copy in their bytes, and it drops SMAA if that fails.
 * execute picks the filter the camera asks for, falling back to none when its pipelines or tables
 * are missing, renders into a transient target and hands that to grade. Every draw declares its
 * resource uses first.
 */
#include "render/passes/post_process_pass.h"

#include "asset_db/asset_db.h"
#include "core/allocator.h"
#include "core/log.h"
#include "core/singleton.h"
#include "core/string.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "gpu/sampler_desc.h"
#include "processing/pipeline_release.h"
#include "processing/texture_asset.h"
#include "render/global_resources.h"
#include "render/passes/pass_resources.h"
#include "render/scene/gpu_camera.h"
#include "render/passes/pass_programs.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"

namespace qel {

namespace {

constexpr const char* kAreaTexturePath = "/textures/smaa/area_tex.tga";
constexpr const char* kSearchTexturePath = "/textures/smaa/search_tex.tga";
constexpr uint32_t kNoMipGeneration = 2;
constexpr uint16_t kTex2D = uint16_t(ETextureDimension::Tex2D);
constexpr uint8_t kOneSample = uint8_t(ESampleCount::One);

// Shared by every full-screen step here: one colour target and no depth test or blending. The
// depth format matches the D32_Float_S8_UInt stencil texture that SMAA attaches.
GraphicsPipelineDesc image_pass_desc(ETextureFormat color) {
    GraphicsPipelineDesc d;
    d.targetCount = 1;
    d.colorFormats[0] = color;
    d.depthFormat = ETextureFormat::D32_Float_S8_UInt;
    d.depthTest = false;
    d.depthCompare = EDepthTest::Always;
    d.depthWrite = false;
    d.stencilTest = false;
    d.blendEnable = false;
    d.cullMode = 2;
    d.topology = EPrimitiveTopology::Triangles;
    return d;
}

// Writes 1 into bit 0 of the stencil wherever the compare passes. The edge step uses Always to
// mark each pixel its draw writes; the weight step uses Equal, so it draws only where the edge
// step left a 1.
GraphicsPipelineDesc stencil_pass_desc(ETextureFormat color, EDepthTest compare) {
    GraphicsPipelineDesc d = image_pass_desc(color);
    d.stencilTest = true;
    d.stencilCompare = compare;
    d.stencilPassOp = EStencilOp::Replace;
    d.stencilReference = 1;
    d.stencilCompareMask = 1;
    d.stencilWriteMask = 1;
    return d;
}

// Clamp addressing, a single mip level (LOD 0 to 0) and no anisotropy; the pass's two samplers
// differ only in filter.
Sampler* make_sampler(VulkanDevice* device, ESamplerFilter filter) {
    SamplerDesc s;
    s.filter = filter;
    s.addressU = s.addressV = s.addressW = ESamplerAddressMode::Clamp;
    s.maxAnisotropy = 1;
    s.minLod = 0;
    s.maxLod = 0;
    s.borderColor = float4(0.0f, 0.0f, 0.0f, 1.0f);
    return backend::create_sampler(device, &s);
}

// The decoded lookup texture of a Ready asset, or null after the report.
const TextureAsset* ready_texture(AssetDB* db, AssetRef ref) {
    const AssetRecord* record = db->find_record(ref);
    // A record that is not Ready or has no decoded data, or a texture with zero size or no bytes,
    // is refused, so no empty GPU texture is made from it.
    if (record->status != EAssetStatus::Ready || !record->params.data) {
        QEL_ASSERT_MSG("PostProcessPass: Failed to texture.");
        return nullptr;
    }
    const TextureAsset* t = static_cast<const TextureAsset*>(record->params.data);
    if (t->width == 0 || t->height == 0 || t->bytes.size() == 0) {
        QEL_ASSERT_MSG("PostProcessPass: Failed to texture.");
        return nullptr;
    }
    return t;
}

// An invalid handle becomes null, so callers test a single pointer.
RenderTexture* acquired(const ScopedTransient& h) { return h.valid() ? h.render_texture() : nullptr; }

}  // namespace

PostProcessPass::PostProcessPass(Allocator* a) : allocator(a) {}

bool PostProcessPass::init(VulkanDevice* dev, const char* resourcesPath, ETextureFormat format) {
    // device and outputFormat are stored before reload, which builds every pipeline from them.
    device = dev;
    outputFormat = format;
    reload();
    linearSampler = make_sampler(device, ESamplerFilter::Linear);
    pointSampler = make_sampler(device, ESamplerFilter::Point);

    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) {
        QEL_ASSERT_MSG("Singleton not initialized.");
        // Without the asset database the pass still reports success, with no SMAA tables loaded.
        return true;
    }
    const char* paths[2] = {kAreaTexturePath, kSearchTexturePath};
    AssetRef* refs[2] = {&areaTextureAsset, &searchTextureAsset};
    Texture** textures[2] = {&areaTexture, &searchTexture};
    // Each table is acquired and, when decoded, given a texture of its size, layers, mips and
    // format; its bytes are copied later by upload.
    for (int i = 0; i < 2; ++i) {
        String path(allocator);
        // A null resourcesPath is treated as empty, so the table path is used as it stands.
        if (!path.assign(resourcesPath ? resourcesPath : "") || !path.append(paths[i])) {
            // Like a missing table: SMAA is left out.
            QEL_LOG_ERROR("PostProcessPass", "Out of memory: no room for the path of %s.", paths[i]);
            continue;
        }
        *refs[i] = db->acquire(path.c_str(), EAssetType::Texture, kNoAssetVariant, AssetParams{}, kNoMipGeneration, true);
        const TextureAsset* t = ready_texture(db, *refs[i]);
        // A failed table or a missing device leaves that texture null, while the asset reference
        // stays held until release().
        if (!t || !device) continue;
        const float4 clear(0.0f, 0.0f, 0.0f, 1.0f);
        *textures[i] = backend::create_texture(device, ETextureDimension::Tex2D, t->width, t->height, t->depthOrLayers,
                                               t->mips, ETextureFlags::None, t->format, &clear, "");
    }
    return true;
}

// Both tables share one staging buffer, with the area bytes at offset 0 and the search bytes right
// after them at offset a. For example, a 1000-byte area table and a 200-byte search table give a
// 1200-byte buffer with search at 1000.
void PostProcessPass::upload(CommandQueue* queue, CommandBuffer* cmd) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db || !device || !smaa_ready()) return;
    const AssetRecord* areaRecord = db->find_record(areaTextureAsset);
    const TextureAsset* area = static_cast<const TextureAsset*>(areaRecord->params.data);
    const AssetRecord* searchRecord = db->find_record(searchTextureAsset);
    const TextureAsset* search = static_cast<const TextureAsset*>(searchRecord->params.data);
    if (!area || !search) return;
    const uint64_t a = area->bytes.size(), s = search->bytes.size();
    GraphicsBuffer* staging =
        backend::create_graphics_buffer(device, a + s, 4, EGraphicsBufferType::Upload, EGraphicsBufferFlags::None,
                                        "Upload Buffer");
    const bool staged = staging && backend::set_buffer_data(staging, area->bytes.data(), a, 0) &&
                        backend::set_buffer_data(staging, search->bytes.data(), s, a);
    bool done = false;
    if (staged) {
        // The refused-work count is read before recording. If it has changed after the wait, the
        // device dropped part of this submission, and that counts as failure even when submit and
        // wait succeeded.
        const uint32_t refused = backend::get_refused_work_count(cmd);
        // The command buffer is reset, submitted on its own and waited on, so this call blocks
        // until the copies finish and the staging buffer can then be destroyed.
        backend::reset_command_buffer(cmd);
        backend::cmdb_upload_texture_subresource(cmd, staging, 0, areaTexture, 0, 0);
        backend::cmdb_upload_texture_subresource(cmd, staging, a, searchTexture, 0, 0);
        backend::close_command_buffer(cmd);
        done = backend::submit_command_buffer(queue, cmd) && backend::wait_command_queue(queue) &&
               backend::get_refused_work_count(cmd) == refused;
    }
    if (staging) backend::destroy_graphics_buffer(staging);
    if (!done) {
        // Tables never filled would make SMAA read nonsense: it is left out.
        QEL_LOG_ERROR("PostProcessPass", "The SMAA tables could not be %s; SMAA is left out.",
                      staged ? "uploaded" : "staged");
        backend::destroy_texture(areaTexture);
        backend::destroy_texture(searchTexture);
        areaTexture = searchTexture = nullptr;
    }
}

// Old pipelines are released first, so a reload replaces them. Without a device all of them stay
// null, and filter_of then reports Off for both filters.
void PostProcessPass::reload() {
    release_graphics_pipeline(&fxaaPipeline);
    release_graphics_pipeline(&gradingPipeline);
    release_graphics_pipeline(&gradingSkyPipeline);
    release_graphics_pipeline(&smaaEdgePipeline);
    release_graphics_pipeline(&smaaWeightPipeline);
    release_graphics_pipeline(&smaaBlendPipeline);
    if (!device) return;
    // FXAA and the SMAA blend write the RG11B10_Float intermediate that grading reads; only the
    // two grading pipelines use the output format.
    fxaaPipeline = create_library_pipeline(device, image_pass_desc(ETextureFormat::RG11B10_Float), kFxaaPrograms[0],
                                           kFxaaPrograms[1]);
    gradingPipeline =
        create_library_pipeline(device, image_pass_desc(outputFormat), kGradingPrograms[0], kGradingPrograms[1]);
    gradingSkyPipeline =
        create_library_pipeline(device, image_pass_desc(outputFormat), kGradingSkyPrograms[0], kGradingSkyPrograms[1]);
    // Edge detection writes RG8 edges and marks the stencil; the weight step writes RGBA8 only
    // where the stencil was marked.
    smaaEdgePipeline = create_library_pipeline(device, stencil_pass_desc(ETextureFormat::RG8, EDepthTest::Always),
                                               kSmaaEdgePrograms[0], kSmaaEdgePrograms[1]);
    smaaWeightPipeline = create_library_pipeline(device, stencil_pass_desc(ETextureFormat::RGBA8, EDepthTest::Equal),
                                                 kSmaaWeightPrograms[0], kSmaaWeightPrograms[1]);
    smaaBlendPipeline = create_library_pipeline(device, image_pass_desc(ETextureFormat::RG11B10_Float),
                                                kSmaaBlendPrograms[0], kSmaaBlendPrograms[1]);
}

void PostProcessPass::release() {
    if (linearSampler) backend::destroy_sampler(linearSampler);
    if (pointSampler) backend::destroy_sampler(pointSampler);
    linearSampler = pointSampler = nullptr;
    // Asset references are handed back only while the database exists; references and textures are
    // zeroed either way, so a second call skips them.
    if (AssetDB* db = Singleton<AssetDB>::get()) {
        if (areaTextureAsset) db->release(areaTextureAsset, true);
        if (searchTextureAsset) db->release(searchTextureAsset, true);
    }
    areaTextureAsset = searchTextureAsset = 0;
    if (areaTexture) backend::destroy_texture(areaTexture);
    if (searchTexture) backend::destroy_texture(searchTexture);
    areaTexture = searchTexture = nullptr;
    release_graphics_pipeline(&fxaaPipeline);
    release_graphics_pipeline(&gradingPipeline);
    release_graphics_pipeline(&gradingSkyPipeline);
    release_graphics_pipeline(&smaaEdgePipeline);
    release_graphics_pipeline(&smaaWeightPipeline);
    release_graphics_pipeline(&smaaBlendPipeline);
}

// Gathers what grading binds: the global constants, the scene's camera buffer, its bindless 2D
// textures, 3D lookup textures and samplers, with their counts.
PostProcessBindings PostProcessPass::bindings_of(RenderingScene& scene, GlobalResources& globals) {
    PostProcessBindings b;
    b.globalConstants = globals.mGlobalConstants;
    b.cameras = scene.cameras().buffer();
    b.textures2D = scene.textures().textures_2d();
    b.textureCount = scene.textures().texture_count();
    b.textures3D = scene.textures().luts();
    b.texture3DCount = scene.textures().lut_count();
    b.samplers = scene.textures().samplers();
    b.samplerCount = scene.textures().sampler_count();
    return b;
}

bool PostProcessPass::execute(const PostProcessArgs& args) {
    if (!args.scene || !args.globals) return false;
    PostProcessBindings b = bindings_of(*args.scene, *args.globals);
    // A camera buffer given in the args replaces the scene's own.
    if (args.cameraBuffer) b.cameras = args.cameraBuffer;
    return execute(args, b);
}

bool PostProcessPass::grade(const PostProcessArgs& args, RenderTexture* gradedInput) {
    if (!args.scene || !args.globals) return false;
    PostProcessBindings b = bindings_of(*args.scene, *args.globals);
    if (args.cameraBuffer) b.cameras = args.cameraBuffer;
    return grade(args, b, gradedInput);
}

// The requested mode is kept only when everything it draws with exists: FXAA needs its pipeline,
// and SMAA needs its tables and all three pipelines. Otherwise the image goes unfiltered.
EAntiAliasing PostProcessPass::filter_of(const GpuCamera& camera) const {
    const EAntiAliasing mode = EAntiAliasing(gpu_camera::get_anti_aliasing(camera));
    if (mode == EAntiAliasing::FXAA && fxaaPipeline) return mode;
    if (mode == EAntiAliasing::SMAA && smaa_ready() && smaaEdgePipeline && smaaWeightPipeline && smaaBlendPipeline)
        return mode;
    return EAntiAliasing::Off;
}

bool PostProcessPass::composites_sky(const GpuCamera& camera) const {
    // The sky is composited only when no anti-aliasing filter runs, no distortion lookup with its
    // sampler is set, and both lateral scales are exactly zero.
    const bool filtered = filter_of(camera) != EAntiAliasing::Off;
    // The grading program's test for lens effects, made on the same record.
    const bool distorted = gpu_camera::get_distortion_lut_slot(camera) != kGpuSlotNone &&
                           gpu_camera::get_sampler_slot(camera) != kGpuSlotNone;
    const float2 lateral = gpu_camera::get_lateral_scales(camera);
    return gradingSkyPipeline && !filtered && !distorted && lateral.x == 0.0f && lateral.y == 0.0f;
}

bool PostProcessPass::execute(const PostProcessArgs& args, const PostProcessBindings& b) {
    CommandBuffer* cmd = args.commandBuffer;
    // Fails before recording anything when a required input is missing.
    if (!cmd || !args.camera || !args.pool || !args.inputColor || !args.outputTarget || !b.globalConstants ||
        !b.cameras)
        return false;
    // The sky goes behind the view only where grading reads it texel by texel.
    if ((args.coverage || args.sky) && !(args.coverage && args.sky && composites_sky(*args.camera))) return false;
    const uint2 size = gpu_camera::get_resolution(*args.camera);
    backend::cmdb_set_viewport(cmd, 0, 0, size.x, size.y);
    const EAntiAliasing filter = filter_of(*args.camera);
    const bool fxaa = filter == EAntiAliasing::FXAA;
    const bool smaa = filter == EAntiAliasing::SMAA;
    RenderTexture* gradedInput = args.inputColor;
    // The transient stays acquired until this function returns, which covers the grade call that
    // reads it.
    ScopedTransient aa;
    if (fxaa || smaa) {
        // The filtered image is a single-sample RG11B10_Float target; grading then reads it
        // instead of the input.
        aa = acquire_scoped_render_texture(*args.pool, kTex2D, kOneSample, 0, uint32_t(ETextureFormat::RG11B10_Float), 1);
        RenderTexture* target = acquired(aa);
        if (!target) return false;
        {
            gradedInput = target;
            if (fxaa) {
                PassResources uses(EShaderStages::Graphics);
                uses.sampled(args.inputColor).storage_read(b.cameras).color_target(target).declare(cmd);
                backend::cmdb_set_render_targets_1(cmd, target);
                backend::cmdb_set_graphics_pipeline_cbuffer(cmd, fxaaPipeline, "_GlobalCB", b.globalConstants);
                backend::cmdb_set_graphics_pipeline_buffer(cmd, fxaaPipeline, "_CameraBuffer", b.cameras, 0);
                backend::cmdb_set_graphics_pipeline_render_texture(cmd, fxaaPipeline, "_ColorTexture", args.inputColor);
                draw_full_screen_triangle(cmd, fxaaPipeline);
                // The barrier after the FXAA draw lets grading sample the target this draw just
                // wrote.
                backend::cmdb_render_texture_barrier(cmd, target);
            } else if (!this->smaa(args, b, target)) {
                return false;
            }
        }
    }
    return grade(args, b, gradedInput);
}

// Three steps with three transients that are freed on return: edges (RG8) from the input colour,
// blend weights (RGBA8) from the edges and the two lookup tables, then the blended colour written
// to output. The shared stencil restricts the weight step to the pixels the edge step wrote.
bool PostProcessPass::smaa(const PostProcessArgs& args, const PostProcessBindings& b, RenderTexture* output) {
    CommandBuffer* cmd = args.commandBuffer;
    TransientPool& pool = *args.pool;
    ScopedTransient edgesHandle = acquire_scoped_render_texture(pool, kTex2D, kOneSample, 0, uint32_t(ETextureFormat::RG8), 1);
    ScopedTransient weightsHandle =
        acquire_scoped_render_texture(pool, kTex2D, kOneSample, 0, uint32_t(ETextureFormat::RGBA8), 1);
    ScopedTransient stencilHandle =
        acquire_scoped_render_texture(pool, kTex2D, kOneSample, 0, uint32_t(ETextureFormat::D32_Float_S8_UInt), 1);
    RenderTexture* edges = acquired(edgesHandle);
    RenderTexture* weights = acquired(weightsHandle);
    RenderTexture* stencil = acquired(stencilHandle);
    if (!edges || !weights || !stencil) return false;
    {
        const float4 opaqueBlack(0.0f, 0.0f, 0.0f, 1.0f), zero(0.0f, 0.0f, 0.0f, 0.0f);
        // Weights are cleared to zero first, because the weight draw touches only stencil-marked
        // pixels and the rest must still hold a defined value for the blend.
        backend::cmdb_clear_render_texture(cmd, weights, &zero);

        PassResources edgeUses(EShaderStages::Graphics);
        edgeUses.sampled(args.inputColor).storage_read(b.cameras).color_target(edges).depth_target(stencil).declare(cmd);
        backend::cmdb_set_render_targets_2(cmd, edges, stencil);
        // The edge draw clears both as it begins.
        backend::cmdb_clear_render_targets(cmd, &opaqueBlack, 1.0f);
        backend::cmdb_set_graphics_pipeline_cbuffer(cmd, smaaEdgePipeline, "_GlobalCB", b.globalConstants);
        backend::cmdb_set_graphics_pipeline_buffer(cmd, smaaEdgePipeline, "_CameraBuffer", b.cameras, 0);
        backend::cmdb_set_graphics_pipeline_render_texture(cmd, smaaEdgePipeline, "_ColorTexture", args.inputColor);
        backend::cmdb_set_graphics_pipeline_sampler(cmd, smaaEdgePipeline, "_PointSampler", pointSampler);
        draw_full_screen_triangle(cmd, smaaEdgePipeline);
        backend::cmdb_render_texture_barrier(cmd, edges);

        PassResources weightUses(EShaderStages::Graphics);
        weightUses.sampled(edges).sampled(areaTexture).sampled(searchTexture).storage_read(b.cameras);
        weightUses.color_target(weights).depth_target(stencil).declare(cmd);
        backend::cmdb_set_render_targets_2(cmd, weights, stencil);
        backend::cmdb_set_graphics_pipeline_cbuffer(cmd, smaaWeightPipeline, "_GlobalCB", b.globalConstants);
        backend::cmdb_set_graphics_pipeline_buffer(cmd, smaaWeightPipeline, "_CameraBuffer", b.cameras, 0);
        backend::cmdb_set_graphics_pipeline_render_texture(cmd, smaaWeightPipeline, "_EdgeTexture", edges);
        backend::cmdb_set_graphics_pipeline_texture(cmd, smaaWeightPipeline, "_AreaTexture", areaTexture);
        backend::cmdb_set_graphics_pipeline_texture(cmd, smaaWeightPipeline, "_SearchTexture", searchTexture);
        backend::cmdb_set_graphics_pipeline_sampler(cmd, smaaWeightPipeline, "_LinearSampler", linearSampler);
        draw_full_screen_triangle(cmd, smaaWeightPipeline);
        backend::cmdb_render_texture_barrier(cmd, weights);

        PassResources blendUses(EShaderStages::Graphics);
        // The blend reads the original input again, together with the weights, and writes the
        // caller's output, which execute then grades.
        blendUses.sampled(args.inputColor).sampled(weights).storage_read(b.cameras).color_target(output).declare(cmd);
        backend::cmdb_set_render_targets_1(cmd, output);
        backend::cmdb_set_graphics_pipeline_cbuffer(cmd, smaaBlendPipeline, "_GlobalCB", b.globalConstants);
        backend::cmdb_set_graphics_pipeline_buffer(cmd, smaaBlendPipeline, "_CameraBuffer", b.cameras, 0);
        backend::cmdb_set_graphics_pipeline_render_texture(cmd, smaaBlendPipeline, "_ColorTexture", args.inputColor);
        backend::cmdb_set_graphics_pipeline_render_texture(cmd, smaaBlendPipeline, "_BlendTexture", weights);
        draw_full_screen_triangle(cmd, smaaBlendPipeline);
        backend::cmdb_render_texture_barrier(cmd, output);
    }
    return true;
}

// Records one full-screen draw of gradedInput into outputTarget, choosing the sky pipeline when
// coverage and sky are both given. It checks composites_sky and the sky's envMaps buffer itself,
// because the other grade entry reaches it without execute's checks.
bool PostProcessPass::grade(const PostProcessArgs& args, const PostProcessBindings& b, RenderTexture* gradedInput) {
    CommandBuffer* cmd = args.commandBuffer;
    const bool sky = args.coverage && args.sky;
    GraphicsPipeline* pipeline = sky ? gradingSkyPipeline : gradingPipeline;
    if (!cmd || !args.camera || !gradedInput || !args.outputTarget || !b.globalConstants || !b.cameras || !pipeline ||
        (sky && (!args.sky->envMaps || !composites_sky(*args.camera))))
        return false;
    const uint2 size = gpu_camera::get_resolution(*args.camera);
    // One draw grades straight into the output: no graded copy to wait for.
    PassResources uses(EShaderStages::Graphics);
    uses.sampled(gradedInput).storage_read(b.cameras).color_target(args.outputTarget);
    // The sky variant also reads the coverage target and the environment-map records, declared so
    // their barriers go out with this draw.
    if (sky) uses.sampled(args.coverage).storage_read(args.sky->envMaps);
    uses.declare(cmd);
    backend::cmdb_set_viewport(cmd, 0, 0, size.x, size.y);
    backend::cmdb_set_render_targets_1(cmd, args.outputTarget);
    backend::cmdb_set_graphics_pipeline_cbuffer(cmd, pipeline, "_GlobalCB", b.globalConstants);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_CameraBuffer", b.cameras, 0);
    backend::cmdb_set_graphics_pipeline_render_texture(cmd, pipeline, "_ColorTexture", gradedInput);
    backend::cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, "_BindlessTextures2D", b.textures2D,
                                                          b.textureCount);
    backend::cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, "_BindlessTextures3D", b.textures3D,
                                                          b.texture3DCount);
    backend::cmdb_set_graphics_pipeline_bindless_samplers(cmd, pipeline, "_BindlessSamplers", b.samplers,
                                                          b.samplerCount);
    if (sky) {
        backend::cmdb_set_graphics_pipeline_render_texture(cmd, pipeline, "_CoverageTexture", args.coverage);
        backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_EnvMapDataBuffer", args.sky->envMaps, 0);
    }
    draw_full_screen_triangle(cmd, pipeline);
    // The barrier on the output lets the steps that follow read the graded image.
    backend::cmdb_render_texture_barrier(cmd, args.outputTarget);
    return true;
}

}  // namespace qel
