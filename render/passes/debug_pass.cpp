/*
 * Draws every meshlet instance of the scene in one non-indexed draw into given color and depth
 * targets, with no culling. init stores the target formats and reload builds the pipeline from
 * them. The targets passed to execute must have those formats. execute always clears both targets
 * first, then binds the scene's buffers and bindless textures.
 */
#include "render/passes/debug_pass.h"

#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "processing/pipeline_release.h"
#include "render/global_resources.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/scene/rendering_scene.h"
#include "shaders/shared/gpu_geometry.h"

namespace qel {

bool DebugPass::init(VulkanDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat) {
    mDevice = device;
    mColorFormat = colorFormat;
    mDepthFormat = depthFormat;
    reload();
    return true;
}

void DebugPass::reload() {
    // Releases and rebuilds the pipeline from the stored formats, so it also serves after a shader
    // library change.
    release();
    GraphicsPipelineDesc desc;
    desc.targetCount = 1;
    desc.colorFormats[0] = mColorFormat;
    desc.depthFormat = mDepthFormat;
    desc.depthTest = true;
    // With depth cleared to 0 and GreaterEqual, larger depth values win and the clear value is the
    // farthest.
    desc.depthCompare = EDepthTest::GreaterEqual;
    desc.depthWrite = true;
    desc.stencilTest = false;
    desc.blendEnable = false;
    desc.cullMode = 0;  // back faces show as front faces do
    desc.topology = EPrimitiveTopology::Triangles;
    mPipeline = create_library_pipeline(mDevice, desc, kVertexProgram, kFragmentProgram);
}

void DebugPass::release() { release_graphics_pipeline(&mPipeline); }

bool DebugPass::execute(const DebugPassArgs& args) {
    // Returns false before any clear is recorded when something is missing.
    if (!mPipeline || !args.cmd || !args.color || !args.depth || !args.scene || !args.globals) return false;
    CommandBuffer* cmd = args.cmd;
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    // Clears are recorded ahead of the instance check, so an empty scene still leaves black color
    // and zero depth.
    backend::cmdb_clear_render_texture(cmd, args.color, &black);
    backend::cmdb_clear_depth(cmd, args.depth, 0.0f);
    RenderingScene& scene = *args.scene;
    const uint32_t instances = scene.instance_count();
    if (instances == 0) return true;

    // Declares the scene reads and target writes before the targets are bound.
    PassResources(EShaderStages::Graphics)
        .scene_reads(scene)
        .color_target(args.color)
        .depth_target(args.depth)
        .declare(cmd);
    backend::cmdb_set_viewport(cmd, 0, 0, args.width, args.height);
    backend::cmdb_set_render_targets_2(cmd, args.color, args.depth);
    TextureManager& textures = scene.textures();
    GraphicsPipeline* p = mPipeline;
    backend::cmdb_set_graphics_pipeline_cbuffer(cmd, p, "_GlobalCB", args.globals->mGlobalConstants);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, p, "_CameraBuffer", scene.cameras().buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, p, "_VertexBuffer", scene.vertex_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, p, "_MeshletBuffer", scene.meshlet_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, p, "_InstanceBuffer", scene.instance_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, p, "_EntityBuffer", scene.entity_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, p, "_MaterialBuffer", scene.material_buffer(), 0);
    // The texture manager's whole table is bound, texture_count() entries.
    backend::cmdb_set_graphics_pipeline_bindless_textures(cmd, p, "_BindlessTextures2D", textures.textures_2d(),
                                                          textures.texture_count());
    backend::cmdb_set_graphics_pipeline_bindless_samplers(cmd, p, "_BindlessSamplers", textures.samplers(),
                                                          textures.sampler_count());
    // 64 triangle slots per instance, one instance per meshlet instance.
    backend::cmdb_draw(cmd, p, kMeshletTriangleCount, instances, EPrimitiveTopology::Triangles, 0);
    // A barrier on the color target after the draw.
    backend::cmdb_render_texture_barrier(cmd, args.color);
    return true;
}

}  // namespace qel
