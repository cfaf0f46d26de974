/*
 * Records the reference path tracer for one view. execute checks its pipelines and every input,
 * declares what the ray-tracing stage reads and writes, binds the scene, lighting, low-discrepancy
 * sampling tables and output targets by name, and traces one ray-generation invocation per pixel.
 * The traced depth lands in a scoped transient R32_Float texture, which a second, full-screen
 * graphics step copies into the view's depth target. init stores the device and builds both
 * pipelines through reload, and calling reload again replaces them. A program that is missing
 * leaves its pipeline uncreated, so execute then returns false.
 */
#include "render/passes/reference_pt_pass.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "gpu/shader_library.h"
#include "gpu/texture_types.h"
#include "processing/pipeline_release.h"
#include "render/global_resources.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"

namespace qel {

// Returns true even when reload builds nothing; missing pipelines only show up as a false return
// from execute.
bool ReferencePTPass::init(VulkanDevice* device) {
    mDevice = device;
    reload();
    return true;
}

void ReferencePTPass::reload() {
    // Drops the current pipelines before building new ones, so a repeated reload replaces them.
    release();
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library) {
        QEL_ASSERT_MSG("Singleton not initialized.");
        return;
    }
    // Without a device, as on a reload before init, nothing is built.
    if (!mDevice) return;
    const ShaderCode* raygen = library->get_shader(kRayGenProgram);
    const ShaderCode* miss = library->get_shader(kMissProgram);
    const ShaderCode* hit = library->get_shader(kHitProgram);
    // The ray-tracing pipeline needs all three programs; if any one is missing it is not created.
    if (raygen && miss && hit) mPipeline = backend::create_rt_pipeline(mDevice, raygen, miss, hit);
    mDepthWrite =
        create_library_pipeline(mDevice, depth_write_pipeline_desc(), kDepthVertexProgram, kDepthFragmentProgram);
}

void ReferencePTPass::release() {
    release_rt_pipeline(&mPipeline);
    release_graphics_pipeline(&mDepthWrite);
}

bool ReferencePTPass::execute(const ReferencePTArgs& args) {
    // Every input is checked before anything is recorded, so a false return leaves the command
    // buffer as it was.
    if (!mPipeline || !mDepthWrite || !args.cmd || !args.scene || !args.globals || !args.pool || !args.resolution ||
        !args.color || !args.gbuffer0 || !args.depth || !args.coverage)
        return false;
    RenderingScene& scene = *args.scene;
    GlobalResources& globals = *args.globals;
    // The mode runs only on a scene with instances, which has a top level;
    // never read an absent one.
    if (scene.instance_count() == 0) return false;
    TLAS* tlas = scene.get_tlas();
    if (!tlas) return false;
    // Storage texture for the traced depth; it lives only for this call, which is long enough for
    // both steps to be recorded against it.
    ScopedTransient rayDepth =
        acquire_scoped_render_texture(*args.pool, uint16_t(ETextureDimension::Tex2D), uint8_t(ESampleCount::One),
                                      uint8_t(ETextureFlags::UAV), uint32_t(ETextureFormat::R32_Float), 1);
    if (!rayDepth.valid()) return false;
    const uint32_t w = args.resolution->x, h = args.resolution->y;
    CommandBuffer* cmd = args.cmd;
    TextureManager& textures = scene.textures();
    // The scrambling keys depend on the camera's samples per pixel; this same buffer is both
    // declared and bound below.
    GraphicsBuffer* keys = globals.mLdbn.scrambling_key_buffer(args.spp);

    // Declares every buffer and target the trace touches for the ray-tracing stage, the transient
    // depth among the writes, before any binding is made.
    PassResources(EShaderStages::RayTracing)
        .scene_reads(scene)
        .storage_read(scene.lights().light_buffer())
        .storage_read(scene.lights().env_map_buffer())
        .storage_read(textures.env_cdf_buffer())
        .storage_read(globals.mLdbn.rank1_buffer())
        .storage_read(keys)
        .storage_read(globals.mLdbn.offsets_buffer())
        .ray_tracing_read(tlas)
        .storage_write(args.color)
        .storage_write(args.gbuffer0)
        .storage_write(rayDepth.render_texture())
        .storage_write(args.coverage)
        .declare(cmd);
    RTPipeline* p = mPipeline;
    backend::cmdb_set_rt_pipeline_cbuffer(cmd, p, "_GlobalCB", globals.mGlobalConstants);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_CameraBuffer", scene.cameras().buffer(), 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_VertexBuffer", scene.vertex_buffer(), 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_MeshletBuffer", scene.meshlet_buffer(), 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_InstanceBuffer", scene.instance_buffer(), 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_EntityBuffer", scene.entity_buffer(), 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_MaterialBuffer", scene.material_buffer(), 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_LightBuffer", scene.lights().light_buffer(), 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_EnvMapDataBuffer", scene.lights().env_map_buffer(), 0);
    // The environment's distribution tables, for sampling it towards each hit.
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_EnvMapCDFBuffer", textures.env_cdf_buffer(), 0);
    backend::cmdb_set_rt_pipeline_rtas(cmd, p, "_RTAS", tlas);
    backend::cmdb_set_rt_pipeline_bindless_textures(cmd, p, "_BindlessTextures2D", textures.textures_2d(),
                                                    textures.texture_count());
    backend::cmdb_set_rt_pipeline_bindless_textures(cmd, p, "_BindlessTexturesCube", textures.cubes(),
                                                    textures.cube_count());
    backend::cmdb_set_rt_pipeline_bindless_samplers(cmd, p, "_BindlessSamplers", textures.samplers(),
                                                    textures.sampler_count());
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_Rank1Buffer", globals.mLdbn.rank1_buffer(), 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_ScramblingKeyBuffer", keys, 0);
    backend::cmdb_set_rt_pipeline_buffer(cmd, p, "_LDBNOffsetBuffer", globals.mLdbn.offsets_buffer(), 0);
    backend::cmdb_set_rt_pipeline_texture(cmd, p, "_FGDTexture", globals.mFGDTexture);
    backend::cmdb_set_rt_pipeline_sampler(cmd, p, "_FGDSampler", globals.mFGDSampler);
    backend::cmdb_set_rt_pipeline_render_texture(cmd, p, "_ColorTextureRW", args.color);
    backend::cmdb_set_rt_pipeline_render_texture(cmd, p, "_GBuffer0TextureRW", args.gbuffer0);
    backend::cmdb_set_rt_pipeline_render_texture(cmd, p, "_DepthTextureRW", rayDepth.render_texture());
    backend::cmdb_set_rt_pipeline_render_texture(cmd, p, "_CoverageTextureRW", args.coverage);
    // Launches a width × height × 1 grid; for example, a 1920 × 1080 view runs 2,073,600
    // ray-generation invocations.
    backend::cmdb_trace_rays(cmd, p, w, h, 1);
    // Only the colour gets a barrier after the trace here, before later passes read it.
    backend::cmdb_render_texture_barrier(cmd, args.color);

    // Every pixel of the viewport takes the traced depth, misses included.
    PassResources(EShaderStages::Graphics).sampled(rayDepth.render_texture()).depth_target(args.depth).declare(cmd);
    // Renders into the depth target alone, with a viewport of the traced resolution, so the
    // full-screen triangle covers exactly the traced area.
    backend::cmdb_set_render_targets_1(cmd, args.depth);
    backend::cmdb_set_viewport(cmd, 0, 0, w, h);
    backend::cmdb_set_graphics_pipeline_render_texture(cmd, mDepthWrite, "_DepthTexture", rayDepth.render_texture());
    draw_full_screen_triangle(cmd, mDepthWrite);
    // The barrier finishes the depth writes before the sky and the overlays depth-test against
    // them.
    backend::cmdb_render_texture_barrier(cmd, args.depth);
    return true;
}

}  // namespace qel
