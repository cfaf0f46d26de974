/*
 * Rasterises the scene into visibility, two G-buffer targets and depth, with one graphics pipeline
 * per batch, and resolves a multisampled G-buffer 0. reload builds the kBatchCount pipelines and
 * the resolve compute shader. execute checks its inputs, then clears all four targets and declares
 * their uses. It binds the scene to each batch's pipeline in turn and draws it from its own slot
 * of the indirect argument buffer. resolve records the shared record_msaa_resolve with G-buffer
 * 0's program names, then puts a barrier on the coverage target.
 */
#include "render/passes/vg_pass.h"

#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "processing/pipeline_release.h"
#include "render/global_resources.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/scene/rendering_scene.h"

namespace qel {

// Always true. Missing pipelines surface in execute, and a missing resolve program surfaces in
// record_msaa_resolve.
bool VGPass::init(VulkanDevice* device) {
    mDevice = device;
    reload();
    return true;
}

void VGPass::reload() {
    // Releasing first keeps a repeated reload from holding the previous pipelines alongside the
    // new ones.
    release();
    for (uint32_t batch = 0; batch < kBatchCount; ++batch) {
        GraphicsPipelineDesc desc = scene_batch_pipeline_desc(batch);
        // The three colour formats must follow the target order of cmdb_set_render_targets_4 in
        // execute: visibility, G-buffer 0, then G-buffer 1.
        desc.targetCount = 3;
        desc.colorFormats[0] = ETextureFormat::R32_UInt;
        desc.colorFormats[1] = ETextureFormat::RG32_UInt;
        desc.colorFormats[2] = ETextureFormat::R32_UInt;
        // Each batch takes two consecutive programs, vertex then fragment. Batch 2, for example,
        // takes 41 + 4 = 45 and 46.
        mPipelines[batch] =
            create_library_pipeline(mDevice, desc, kFirstProgram + 2 * batch, kFirstProgram + 2 * batch + 1);
    }
    mResolve = create_library_compute_shader(mDevice, kResolveProgram);
}

void VGPass::release() {
    for (GraphicsPipeline*& pipeline : mPipelines) release_graphics_pipeline(&pipeline);
    release_compute_shader(&mResolve);
}

// Called once per batch before its draw, because the bindings are set on each pipeline separately.
// It dereferences args.scene and args.globals, which execute has already checked.
void VGPass::bind_scene(const VGPassArgs& args, GraphicsPipeline* pipeline) {
    CommandBuffer* cmd = args.cmd;
    RenderingScene& scene = *args.scene;
    TextureManager& textures = scene.textures();
    backend::cmdb_set_graphics_pipeline_cbuffer(cmd, pipeline, "_GlobalCB", args.globals->mGlobalConstants);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_CameraBuffer", scene.cameras().buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_VertexBuffer", scene.vertex_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_MeshletBuffer", scene.meshlet_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_InstanceBuffer", scene.instance_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_EntityBuffer", scene.entity_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_MaterialBuffer", scene.material_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, "_BindlessTextures2D", textures.textures_2d(),
                                                          textures.texture_count());
    backend::cmdb_set_graphics_pipeline_bindless_samplers(cmd, pipeline, "_BindlessSamplers", textures.samplers(),
                                                          textures.sampler_count());
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_BatchIndirectionBuffer", args.batchIndirection, 0);
}

bool VGPass::execute(const VGPassArgs& args) {
    RenderingScene* scene = args.scene;
    if (!args.cmd || !scene || !args.globals || !args.visibility || !args.gbuffer0 || !args.gbuffer1 || !args.depth ||
        !args.batchArguments || !args.batchIndirection)
        return false;
    // Checked before any clear is recorded, so a reload that failed for one batch records nothing
    // at all.
    for (GraphicsPipeline* pipeline : mPipelines)
        if (!pipeline) return false;
    // Every pixel starts empty: no instance in the visibility target, the
    // empty pattern in both G-buffers (what the denoiser reads of the
    // background is never stale), far depth.
    const uint32_t ones = 0xFFFFFFFFu;
    float4 empty;
    static_assert(sizeof(float4) == 16);
    // Copies the all-ones bit pattern into each of the four 4-byte lanes, so the integer targets
    // are cleared to all-ones bits. As a float that pattern is a NaN, so it cannot be written as a
    // float literal.
    for (int i = 0; i < 4; ++i) std::memcpy(reinterpret_cast<char*>(&empty) + 4 * i, &ones, 4);
    backend::cmdb_clear_render_texture(args.cmd, args.visibility, &empty);
    backend::cmdb_clear_render_texture(args.cmd, args.gbuffer0, &empty);
    backend::cmdb_clear_render_texture(args.cmd, args.gbuffer1, &empty);
    backend::cmdb_clear_depth(args.cmd, args.depth, 0.0f);
    // The uses are declared after the clears and before the targets are set, so the declarations
    // cover the draws.
    PassResources(EShaderStages::Graphics)
        .scene_reads(*scene)
        .storage_read(args.batchIndirection)
        .indirect_args(args.batchArguments)
        .color_target(args.visibility)
        .color_target(args.gbuffer0)
        .color_target(args.gbuffer1)
        .depth_target(args.depth)
        .declare(args.cmd);
    backend::cmdb_set_viewport(args.cmd, 0, 0, args.width, args.height);
    backend::cmdb_set_render_targets_4(args.cmd, args.visibility, args.gbuffer0, args.gbuffer1, args.depth);
    for (uint32_t batch = 0; batch < kBatchCount; ++batch) {
        bind_scene(args, mPipelines[batch]);
        // Each batch's indirect arguments take 16 bytes, so batch 3 reads from byte 48 and the
        // argument buffer needs at least 64 bytes.
        backend::cmdb_draw_indirect(args.cmd, mPipelines[batch], args.batchArguments, 16u * batch,
                                    EPrimitiveTopology::Triangles, 0);
    }
    // A barrier only on the visibility target once all batches are drawn.
    backend::cmdb_render_texture_barrier(args.cmd, args.visibility);
    return true;
}

bool record_msaa_resolve(ComputeShader* program, const MsaaResolveArgs& args, const char* msColorName,
                         const char* resolvedName) {
    if (!program || !args.cmd || !args.msColor || !args.msDepth || !args.resolvedColor || !args.coverage)
        return false;
    PassResources(EShaderStages::Compute)
        .sampled(args.msColor)
        .sampled(args.msDepth)
        .storage_write(args.coverage)
        .storage_write(args.resolvedColor)
        .declare(args.cmd);
    // The elements after the first three are zero-initialised, so the program receives 16 values
    // and all past samples are 0.
    uint32_t constants[16] = {args.width, args.height, args.samples};
    backend::cmdb_set_compute_shader_constants(args.cmd, program, constants);
    backend::cmdb_set_compute_shader_render_texture(args.cmd, program, msColorName, args.msColor);
    backend::cmdb_set_compute_shader_render_texture(args.cmd, program, "_DepthTextureMS", args.msDepth);
    backend::cmdb_set_compute_shader_render_texture(args.cmd, program, "_CoverageTextureRW", args.coverage);
    backend::cmdb_set_compute_shader_render_texture(args.cmd, program, resolvedName, args.resolvedColor);
    // Rounds up so partial tiles are covered: a width of 1921 gives (1921 + 7) / 8 = 241 groups.
    backend::cmdb_dispatch(args.cmd, program, (args.width + 7) / 8, (args.height + 7) / 8, 1, true);
    // Whoever reads the coverage next declares it; the device layer orders the
    // read after this write.
    return true;
}

bool VGPass::resolve(const MsaaResolveArgs& args) {
    if (!record_msaa_resolve(mResolve, args, "_GBuffer0TextureMS", "_GBuffer0TextureRW")) return false;
    // The barrier follows the dispatch so the coverage is complete before anything reads it.
    backend::cmdb_render_texture_barrier(args.cmd, args.coverage);
    return true;
}

}  // namespace qel
