/*
 * Records a forward pass: compute stages write per-batch indirect draw commands, the scene's
 * instances are drawn into a pooled R32_UInt visibility target and the depth, and a compute
 * program shades that target into the colour, plus the coverage when multisampled. init creates
 * the tile-queue buffers and calls reload, which rebuilds the per-batch pipelines and compute
 * programs; release frees all of them and can be called again. execute needs a successful init: it
 * checks its inputs, records the draw-list stages unless the caller supplies the commands, updates
 * the shadow grid, draws each batch and passes the visibility target to shade. Once cmd and depth
 * pass the first check, execute leaves the depth cleared on every path.
 */
#include "render/passes/forward_pass.h"

#include <cstring>

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "gpu/shader_library.h"
#include "render/global_resources.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/passes/scene_compute_bindings.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"

namespace qel {

bool ForwardPass::init(VulkanDevice* device) {
    mDevice = device;
    // Without a device the limit stays 0.
    mMaxViewIndexBytes = device ? backend::get_device_limits(device).maxStorageBufferBytes : 0;
    // The grid's result is kept so its failure also fails init, but reload and the buffers are
    // still attempted.
    const bool grid = mShadowGrid.init(device);
    reload();
    // With no device, init reports success and creates no buffers.
    if (!device) return true;
    // The two buffers are made only when absent, so init can run again without leaking them.
    if (!mTileQueue)
        mTileQueue = backend::create_graphics_buffer(device, 16, 4, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                                     "Forward Tile Queue");
    if (!mZeros) {
        // The zeros live in an upload buffer because shade copies them into the GPU-only queue
        // each frame.
        mZeros = backend::create_graphics_buffer(device, 16, 4, EGraphicsBufferType::Upload, EGraphicsBufferFlags::None,
                                                 "Forward Tile Queue Start");
        const uint32_t zeros[4] = {};
        if (mZeros && !backend::set_buffer_data(mZeros, zeros, sizeof(zeros), 0)) {
            // Unwritten, it would start every tile queue from garbage: made again at the next init.
            QEL_LOG_ERROR("ForwardPass", "The tile queue's zeros could not be written.");
            backend::destroy_graphics_buffer(mZeros);
            mZeros = nullptr;
        }
    }
    // Buffers the device could not make would fail every Forward frame.
    return grid && mTileQueue && mZeros;
}

void ForwardPass::reload() {
    // Old programs are destroyed first, so a shader missing from the library leaves its slot null
    // rather than stale.
    release_programs();
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library || !mDevice) return;
    for (uint32_t batch = 0; batch < kBatchCount; ++batch) {
        GraphicsPipelineDesc desc = scene_batch_pipeline_desc(batch);
        // Each batch pipeline writes one R32_UInt target, the visibility target that execute
        // binds.
        desc.targetCount = 1;
        desc.colorFormats[0] = ETextureFormat::R32_UInt;
        // Batch programs sit in pairs from kFirstProgram, vertex then fragment. For example, batch
        // 2 uses kFirstProgram + 4 and kFirstProgram + 5.
        const ShaderCode* vertex = library->get_shader(kFirstProgram + 2 * batch);
        const ShaderCode* fragment = library->get_shader(kFirstProgram + 2 * batch + 1);
        if (vertex && fragment) mPipelines[batch] = backend::create_graphics_pipeline(mDevice, &desc, vertex, fragment);
        const ShaderCode* wordVertex = library->get_shader(kWordVertexProgram);
        // The word pipelines share one vertex program, and batches from 2 up use the clipped
        // fragment program.
        const ShaderCode* wordFragment = library->get_shader(batch >= 2 ? kWordClippedProgram : kWordFragmentProgram);
        if (wordVertex && wordFragment)
            mWordPipelines[batch] = backend::create_graphics_pipeline(mDevice, &desc, wordVertex, wordFragment);
    }
    if (const ShaderCode* code = library->get_shader(kShadeProgram)) mShade = backend::create_compute_shader(mDevice, code);
    if (const ShaderCode* code = library->get_shader(kShadeMultisampledProgram))
        mShadeMultisampled = backend::create_compute_shader(mDevice, code);
    if (const ShaderCode* code = library->get_shader(kDrawListProgram))
        mDrawList = backend::create_compute_shader(mDevice, code);
    mShadowGrid.reload();
}

void ForwardPass::release() {
    release_programs();
    mShadowGrid.release();
    // Pointers are reset even when already null, so release is idempotent.
    for (GraphicsBuffer** buffer : {&mTileQueue, &mZeros}) {
        if (*buffer) backend::destroy_graphics_buffer(*buffer);
        *buffer = nullptr;
    }
}

void ForwardPass::release_programs() {
    // Both arrays decay to pointers to their first slot, so a single loop clears the plain and the
    // word pipelines.
    for (GraphicsPipeline** pipelines : {mPipelines, mWordPipelines})
        for (uint32_t batch = 0; batch < kBatchCount; ++batch) {
            if (pipelines[batch]) backend::destroy_graphics_pipeline(pipelines[batch]);
            pipelines[batch] = nullptr;
        }
    for (ComputeShader** program : {&mShade, &mShadeMultisampled}) {
        if (*program) backend::destroy_compute_shader(*program);
        *program = nullptr;
    }
    if (mDrawList) backend::destroy_compute_shader(mDrawList);
    mDrawList = nullptr;
}

void ForwardPass::bind_scene(const ForwardPassArgs& args, GraphicsPipeline* pipeline) {
    CommandBuffer* cmd = args.cmd;
    RenderingScene& scene = *args.scene;
    GlobalResources& globals = *args.globals;
    TextureManager& textures = scene.textures();
    // The resource names must match the bindings in the batch shaders. _BatchIndirectionBuffer
    // comes from the caller, not from the scene.
    backend::cmdb_set_graphics_pipeline_cbuffer(cmd, pipeline, "_GlobalCB", globals.mGlobalConstants);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_CameraBuffer", scene.cameras().buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_VertexBuffer", scene.vertex_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_MeshletBuffer", scene.meshlet_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_InstanceBuffer", scene.instance_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_EntityBuffer", scene.entity_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_MaterialBuffer", scene.material_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_LightBuffer", scene.lights().light_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_EnvMapDataBuffer", scene.lights().env_map_buffer(), 0);
    backend::cmdb_set_graphics_pipeline_rtas(cmd, pipeline, "_RTAS", scene.get_tlas());
    backend::cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, "_BindlessTextures2D", textures.textures_2d(),
                                                          textures.texture_count());
    backend::cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, "_BindlessTexturesCube", textures.cubes(),
                                                          textures.cube_count());
    backend::cmdb_set_graphics_pipeline_bindless_samplers(cmd, pipeline, "_BindlessSamplers", textures.samplers(),
                                                          textures.sampler_count());
    backend::cmdb_set_graphics_pipeline_texture(cmd, pipeline, "_FGDTexture", globals.mFGDTexture);
    backend::cmdb_set_graphics_pipeline_sampler(cmd, pipeline, "_FGDSampler", globals.mFGDSampler);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, pipeline, "_BatchIndirectionBuffer", args.batchIndirection, 0);
}

bool ForwardPass::execute(const ForwardPassArgs& args) {
    // Without a command buffer or depth nothing can be recorded, not even the clear, so the depth
    // is left as it was.
    if (!args.cmd || !args.depth) return false;
    // The draws clear the depth as they begin; every other way out clears it here.
    const auto depth_cleared = [&](bool result) {
        backend::cmdb_clear_depth(args.cmd, args.depth, 0.0f);
        return result;
    };
    RenderingScene* scene = args.scene;
    if (!scene) return depth_cleared(false);
    const bool multisampled = args.samples != ESampleCount::One;
    // A multisampled pass needs the coverage target for its shading output.
    if (multisampled && !args.coverage) return depth_cleared(false);
    if (scene->instance_count() == 0) {
        // Nothing covers the view: the colour stays for the sky, the coverage says so.
        if (multisampled) {
            const float4 none(0.0f, 0.0f, 0.0f, 0.0f);
            // Zero coverage over the whole view marks every pixel as uncovered.
            backend::cmdb_clear_render_texture(args.cmd, args.coverage, &none);
        }
        return depth_cleared(true);
    }
    // The scene builds a top level whenever it has instances; never read an absent one.
    if (!scene->get_tlas()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return depth_cleared(false);
    }
    // The shade program checked is the one matching the sample count; the other may be absent.
    if (!args.globals || !args.color || !args.batchArguments || !args.batchIndirection || !args.pool || !mDrawList ||
        !(multisampled ? mShadeMultisampled : mShade) || !mShadowGrid.cells() || !mTileQueue || !mZeros)
        return depth_cleared(false);
    const uint32_t n = scene->instance_count();
    // The choice between word pipelines with per-view indices and plain pipelines reading the
    // meshlet buffer is made once here and steers the buffers and recording below.
    const bool culled = culls_per_view(n);
    GraphicsPipeline* const* pipelines = culled ? mWordPipelines : mPipelines;
    for (uint32_t batch = 0; batch < kBatchCount; ++batch)
        if (!pipelines[batch]) return depth_cleared(false);
    ScopedTransient commands;
    // Commands are pooled only when the caller did not supply them; a supplied buffer is assumed
    // to be already filled.
    if (!args.drawCommands)
        commands = acquire_scoped_buffer(*args.pool, draw_list_bytes(n), 4, uint32_t(EGraphicsBufferFlags::Indirect),
                                         uint32_t(EGraphicsBufferType::GPU));
    ScopedTransient viewIndices;
    // The view's index buffer, sized by view_indices_bytes(n), is needed only on the culled path.
    if (culled)
        viewIndices = acquire_scoped_buffer(*args.pool, view_indices_bytes(n), 4, uint32_t(EGraphicsBufferFlags::Index),
                                            uint32_t(EGraphicsBufferType::GPU));
    ScopedTransient visibility =
        acquire_scoped_render_texture(*args.pool, uint16_t(ETextureDimension::Tex2D), uint8_t(args.samples), 0,
                                      uint32_t(ETextureFormat::R32_UInt), 1);
    if ((!args.drawCommands && !commands.valid()) || (culled && !viewIndices.valid()) || !visibility.valid())
        return depth_cleared(false);  // the pool reported it
    GraphicsBuffer* drawCommands = args.drawCommands ? args.drawCommands : commands.buffer();
    // Without per-view culling the meshlet buffer itself serves as the index buffer.
    GraphicsBuffer* indices = culled ? viewIndices.buffer() : scene->meshlet_buffer();
    RenderTexture* visibilityRT = visibility.render_texture();
    if (!args.drawCommands) record_draw_commands(args, drawCommands);
    // View indices are recorded even when the caller supplied the commands, because the culled
    // draws read both.
    if (culled) record_view_indices(args, drawCommands, indices);
    // The grid is updated before the shade dispatch that reads its cells, triangles and entries.
    mShadowGrid.update(*scene, args.cmd);

    // What the draws read and write; the device layer derives the barriers
    // (the bound images declare themselves when bound).
    PassResources(EShaderStages::Graphics)
        .scene_reads(*scene)
        .storage_read(scene->lights().light_buffer())
        .storage_read(scene->lights().env_map_buffer())
        .storage_read(args.batchIndirection)
        .ray_tracing_read(scene->get_tlas())
        .indirect_args(drawCommands)
        .index_read(indices)
        .color_target(visibilityRT)
        .depth_target(args.depth)
        .declare(args.cmd);
    backend::cmdb_set_viewport(args.cmd, 0, 0, args.width, args.height);
    backend::cmdb_set_render_targets_2(args.cmd, visibilityRT, args.depth);
    // No triangle anywhere yet. The first draw clears both targets as it
    // begins, which the software device does on its rasteriser threads.
    const uint32_t ones = 0xFFFFFFFFu;
    float4 empty;
    // The bits are copied rather than assigned, so each channel holds 0xFFFFFFFF exactly instead
    // of a converted float value.
    for (int i = 0; i < 4; ++i) std::memcpy(reinterpret_cast<char*>(&empty) + 4 * i, &ones, 4);
    backend::cmdb_clear_render_targets(args.cmd, &empty, 0.0f);
    for (uint32_t batch = 0; batch < kBatchCount; ++batch) {
        bind_scene(args, pipelines[batch]);
        // Each batch's commands start kDrawCommandBytes * batch * n bytes in. With n = 100, batch
        // 2 starts 200 commands in and reads its draw count at draw_counts_offset(n) + 8, capped
        // at n draws.
        backend::cmdb_draw_indexed_indirect_count(args.cmd, pipelines[batch], indices, drawCommands,
                                                  uint64_t(kDrawCommandBytes) * batch * n, drawCommands,
                                                  draw_counts_offset(n) + 4u * batch, n,
                                                  EPrimitiveTopology::Triangles, 0);
    }
    // The shade program samples the visibility that these draws wrote, so the barrier must come
    // before shade.
    backend::cmdb_render_texture_barrier(args.cmd, visibilityRT);
    return shade(args, visibilityRT);
}

bool ForwardPass::shade(const ForwardPassArgs& args, RenderTexture* visibility) {
    RenderingScene& scene = *args.scene;
    GlobalResources& globals = *args.globals;
    const bool multisampled = args.samples != ESampleCount::One;
    ComputeShader* program = multisampled ? mShadeMultisampled : mShade;
    CommandBuffer* cmd = args.cmd;
    // The queue starts at the first tile.
    PassResources(EShaderStages::Compute).transfer_src(mZeros).transfer_dst(mTileQueue).declare(cmd);
    backend::cmdb_copy_buffer(cmd, mZeros, 0, mTileQueue, 0, 16);
    PassResources uses(EShaderStages::Compute);
    uses.scene_reads(scene)
        .storage_write(mTileQueue)
        .storage_read(scene.lights().light_buffer())
        .storage_read(scene.lights().env_map_buffer())
        .ray_tracing_read(scene.get_tlas())
        .storage_read(mShadowGrid.cells())
        .storage_read(mShadowGrid.triangles())
        .storage_read(mShadowGrid.entries())
        .sampled(visibility)
        .storage_write(args.color);
    if (multisampled) uses.storage_write(args.coverage);
    uses.declare(cmd);
    // Only width and height are set; the remaining 14 constant words are zero.
    const uint32_t constants[16] = {args.width, args.height};
    backend::cmdb_set_compute_shader_constants(cmd, program, constants);
    bind_scene_geometry(cmd, program, scene, globals);
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_LightBuffer", scene.lights().light_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_EnvMapDataBuffer", scene.lights().env_map_buffer());
    backend::cmdb_set_compute_shader_rtas(cmd, program, "_RTAS", scene.get_tlas());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_ShadowGridCells", mShadowGrid.cells());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_ShadowGridTriangles", mShadowGrid.triangles());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_ShadowGridEntries", mShadowGrid.entries());
    bind_scene_textures(cmd, program, scene.textures());
    backend::cmdb_set_compute_shader_texture(cmd, program, "_FGDTexture", globals.mFGDTexture);
    backend::cmdb_set_compute_shader_sampler(cmd, program, "_FGDSampler", globals.mFGDSampler);
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_VisibilityTexture", visibility);
    if (multisampled) backend::cmdb_set_compute_shader_render_texture(cmd, program, "_CoverageTextureRW", args.coverage);
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_ColorTextureRW", args.color);
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_TileQueueRW", mTileQueue);
    // The dispatch is capped at kForwardShadeGroups. For example, 100 tiles under a larger cap
    // dispatch 100 groups, and groups take their tiles through _TileQueueRW.
    const uint32_t tiles = group_count(args.width) * group_count(args.height);
    backend::cmdb_dispatch(cmd, program, tiles < kForwardShadeGroups ? tiles : kForwardShadeGroups, 1, 1, true);
    return true;
}

void ForwardPass::record_draw_list(const ForwardPassArgs& args, GraphicsBuffer* commands, GraphicsBuffer* indices) {
    // The caller chooses whether indices is null; when it is, the last stage writes its view
    // indices into commands.
    record_draw_commands(args, commands);
    record_view_indices(args, commands, indices);
}

void ForwardPass::record_draw_commands(const ForwardPassArgs& args, GraphicsBuffer* commands) {
    // Heads per group, their scan over the groups, then the draws.
    for (uint32_t stage = 0; stage < 3; ++stage) record_draw_list_stage(args, commands, nullptr, stage);
}

void ForwardPass::record_view_indices(const ForwardPassArgs& args, GraphicsBuffer* commands, GraphicsBuffer* indices) {
    // Stage 3 reads the draws that stages 0 to 2 wrote, so it must be recorded after them.
    record_draw_list_stage(args, commands, indices, 3);
}

void ForwardPass::record_draw_list_stage(const ForwardPassArgs& args, GraphicsBuffer* commands, GraphicsBuffer* indices,
                                         uint32_t stage) {
    RenderingScene* scene = args.scene;
    const uint32_t n = scene->instance_count();
    // Stage 1 runs as one group. Stage 3 uses one thread per meshlet triangle of each instance,
    // rounded up to whole groups: with n * kMeshletTriangleCount = 300 and kForwardDrawListGroup =
    // 256 it dispatches 2 groups.
    const uint32_t groups = stage == 1   ? 1
                            : stage == 3 ? (n * kMeshletTriangleCount + kForwardDrawListGroup - 1) / kForwardDrawListGroup
                                         : draw_list_groups(n);
    PassResources uses(EShaderStages::Compute);
    uses.scene_reads(*scene).storage_read(args.batchIndirection).storage_read(args.batchArguments);
    // The program may write both in every stage (the view's indices alias the
    // commands when there are none).
    uses.storage_write(commands);
    if (indices) uses.storage_write(indices);
    uses.declare(args.cmd);
    // The program gets the stage and whether the view is culled; the other 14 words are zero.
    const uint32_t constants[16] = {stage, culls_per_view(n) ? 1u : 0u};
    CommandBuffer* cmd = args.cmd;
    backend::cmdb_set_compute_shader_constants(cmd, mDrawList, constants);
    backend::cmdb_set_compute_shader_cbuffer(cmd, mDrawList, "_GlobalCB", args.globals->mGlobalConstants);
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_InstanceBuffer", scene->instance_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_EntityBuffer", scene->entity_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_BatchIndirectionBuffer", args.batchIndirection);
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_BatchArgumentsBuffer", args.batchArguments);
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_DrawCommandsRW", commands);
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_CameraBuffer", scene->cameras().buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_VertexBuffer", scene->vertex_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_MeshletBuffer", scene->meshlet_buffer());
    // A resource is bound to _ViewIndicesRW even when indices is null, so commands is bound there.
    backend::cmdb_set_compute_shader_buffer(cmd, mDrawList, "_ViewIndicesRW", indices ? indices : commands);
    backend::cmdb_dispatch(cmd, mDrawList, groups, 1, 1, true);
}

}  // namespace qel
