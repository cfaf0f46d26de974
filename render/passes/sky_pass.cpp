/*
 * Records the sky draw into a colour target, tested against an existing depth target. init stores
 * the device and both formats, then reload builds the one graphics pipeline from them; a later
 * reload releases the current pipeline and builds it again with the stored formats. execute
 * gathers the scene's and globals' buffers through bindings_of and hands them to record. record
 * declares the resource uses, binds everything by program name, draws once and puts a barrier on
 * the colour target.
 */
#include "render/passes/sky_pass.h"

#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "processing/pipeline_release.h"
#include "render/global_resources.h"
#include "render/passes/pass_resources.h"
#include "render/passes/pass_programs.h"
#include "render/scene/rendering_scene.h"

namespace qel {

// Always true: a pipeline that could not be built stays null, and record then returns false each
// frame.
bool SkyPass::init(VulkanDevice* dev, ETextureFormat color, ETextureFormat depth) {
    device = dev;
    colorFormat = color;
    depthFormat = depth;
    reload();
    return true;
}

void SkyPass::reload() {
    release_graphics_pipeline(&pipeline);
    GraphicsPipelineDesc desc;
    desc.targetCount = 1;
    desc.colorFormats[0] = colorFormat;
    desc.depthFormat = depthFormat;
    desc.depthTest = true;
    desc.depthCompare = EDepthTest::GreaterEqual;
    // With no depth writes the depth target leaves the pass as it came, which is why record
    // declares it as read-only.
    desc.depthWrite = false;
    desc.stencilTest = false;
    desc.blendEnable = false;
    desc.cullMode = 2;
    desc.topology = EPrimitiveTopology::Triangles;
    pipeline = create_library_pipeline(device, desc, kVertexProgram, kFragmentProgram);
}

void SkyPass::release() { release_graphics_pipeline(&pipeline); }

// Copies pointers only. record refuses null constants, cameras or environment maps, but the
// texture and sampler arrays and their counts are passed on as they are.
SkyBindings SkyPass::bindings_of(RenderingScene& scene, GlobalResources& globals) {
    SkyBindings b;
    b.globalConstants = globals.mGlobalConstants;
    b.cameras = scene.cameras().buffer();
    b.envMaps = scene.lights().env_map_buffer();
    b.textures2D = scene.textures().textures_2d();
    b.textureCount = scene.textures().texture_count();
    b.samplers = scene.textures().samplers();
    b.samplerCount = scene.textures().sampler_count();
    return b;
}

bool SkyPass::execute(const SkyPassArgs& args) {
    // Checked here because bindings_of dereferences both.
    if (!args.scene || !args.globals) return false;
    return record(args.commandBuffer, args.width, args.height, args.colorTarget, args.depthTarget,
           bindings_of(*args.scene, *args.globals));
}

bool SkyPass::record(CommandBuffer* cmd, uint32_t width, uint32_t height, RenderTexture* colorTarget,
                     RenderTexture* depthTarget, const SkyBindings& b) {
    // Without the scene's buffers (nothing uploaded yet) there is nothing to bind.
    if (!pipeline || !cmd || !colorTarget || !depthTarget || !b.globalConstants || !b.cameras || !b.envMaps) return false;
    PassResources uses(EShaderStages::Graphics);
    // Declared before any binding or draw, with the same read-only depth the pipeline uses.
    uses.color_target(colorTarget).depth_read(depthTarget).storage_read(b.cameras).storage_read(b.envMaps).declare(cmd);
    // The viewport covers only width by height, which may be smaller than the targets.
    backend::cmdb_set_viewport(cmd, 0, 0, width, height);
    backend::cmdb_set_render_targets_2(cmd, colorTarget, depthTarget);
    // Each name must match the one the sky programs declare.
    backend::cmdb_set_graphics_pipeline_cbuffer(cmd, pipeline, "_GlobalCB", b.globalConstants);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_CameraBuffer", b.cameras, 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_EnvMapDataBuffer", b.envMaps, 0);
    backend::cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, "_BindlessTextures2D", b.textures2D,
                                                          b.textureCount);
    backend::cmdb_set_graphics_pipeline_bindless_samplers(cmd, pipeline, "_BindlessSamplers", b.samplers,
                                                          b.samplerCount);
    draw_full_screen_triangle(cmd, pipeline);
    // Lets the passes that follow read what the sky wrote into the colour target.
    backend::cmdb_render_texture_barrier(cmd, colorTarget);
    return true;
}

}  // namespace qel
