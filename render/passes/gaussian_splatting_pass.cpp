/*
 * Records one splatting step into a command buffer. After checking every argument, program, scene
 * buffer and pooled buffer, it clears the draw arguments (74), writes each splat's distance key
 * and index while counting the visible ones (75), and sorts the keys with the indices through
 * GpuRadixSort. It then turns the count into dispatch arguments (76), projects the visible splats
 * into view records (77) and draws them in one indirect-count draw over the cleared light field.
 * The pass's own programs and pipeline come from reload, which init also runs after setting up the
 * sort. fail and reportedFailures keep each cause of failure to one log line until a step draws
 * again or reload runs.
 */
#include "render/passes/gaussian_splatting_pass.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "processing/pipeline_release.h"
#include "render/global_resources.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"

namespace qel {

namespace {
constexpr const char* kTag = "GaussianSplattingPass";
constexpr uint32_t kViewRecordSize = 32;
// The draw arguments: an indexed indirect draw (words 0-4), its count (word 5)
// and its six indices (words 8-13), written by program 74.
constexpr uint32_t kDrawArgumentBytes = 56;
// The draw count's byte offset is word 5 of the draw arguments, so 5 x 4 = 20 bytes.
constexpr uint64_t kDrawCountOffset = 20;
// Causes of a failed step, one bit each; the sort's refusals from kFailedSort up.
constexpr uint32_t kFailedArguments = 1u << 0;
constexpr uint32_t kFailedCount = 1u << 1;
constexpr uint32_t kFailedPrograms = 1u << 2;
constexpr uint32_t kFailedSceneBuffers = 1u << 3;
constexpr uint32_t kFailedScratch = 1u << 4;
// Refusals are shifted by their value (1 to 3), so NoScratch, 3, logs under bit 5 + 3 = 8, value
// 256, and each refusal has a bit of its own.
constexpr uint32_t kFailedSort = 1u << 5;
static_assert(GaussianSplattingPass::kMaxSplats == 67107840u, "the refusal text names it");
}  // namespace

bool GaussianSplattingPass::init(VulkanDevice* dev, ETextureFormat colour, ETextureFormat depth) {
    device = dev;
    colorFormat = colour;
    depthFormat = depth;
    // The sort is set up first, and reload still runs when it fails; the result is true only when
    // the sort, the four programs and the splat pipeline all exist.
    const bool sorted = sort.init(device);
    reload();
    return sorted && programs[0] && programs[1] && programs[2] && programs[3] && splatPipeline;
}

void GaussianSplattingPass::reload() {
    release_programs();
    // Cleared so that every cause logs again once the programs were made anew.
    reportedFailures = 0;
    if (!device) return;
    // Programs 74 to 77 land in slots 0 to 3 in that order, which execute relies on when it names
    // them clear, keys, dispatch and project.
    for (uint32_t i = 0; i < 4; ++i) programs[i] = create_library_compute_shader(device, kClearProgram + i);
    GraphicsPipelineDesc desc;
    desc.targetCount = 1;
    desc.colorFormats[0] = colorFormat;
    desc.depthFormat = depthFormat;
    desc.depthTest = true;
    // Depth is read, never written: a fragment survives only where its depth compares greater or
    // equal to the view's stored depth, and splats never hide one another, so their order comes
    // from the sort and the blend alone.
    desc.depthCompare = EDepthTest::GreaterEqual;
    desc.depthWrite = false;
    desc.stencilTest = false;
    // Nearest first: each splat goes under what is already there.
    desc.blendEnable = true;
    // With premultiplied colour, source x (1 - destination alpha) + destination adds only what
    // nearer splats left uncovered; after a first splat of alpha 0.75, the next adds a quarter of
    // itself.
    desc.colorSrcFactor = desc.alphaSrcFactor = EBlendFactor::InvDestAlpha;
    desc.colorDstFactor = desc.alphaDstFactor = EBlendFactor::One;
    desc.colorOp = desc.alphaOp = EBlendOp::Add;
    desc.cullMode = 2;
    desc.topology = EPrimitiveTopology::Triangles;
    splatPipeline = create_library_pipeline(device, desc, kVertexProgram, kFragmentProgram);
}

void GaussianSplattingPass::release_programs() {
    for (ComputeShader*& program : programs) release_compute_shader(&program);
    release_graphics_pipeline(&splatPipeline);
}

void GaussianSplattingPass::release() {
    release_programs();
    sort.release();
}

ESplatStep GaussianSplattingPass::fail(uint32_t cause, uint32_t count, const char* reason) {
    // A failing step fails every frame: one line per cause, not one per frame.
    if (!(reportedFailures & cause)) QEL_LOG_ERROR(kTag, "Cannot draw %u splats: %s.", count, reason);
    reportedFailures |= cause;
    return ESplatStep::Failed;
}

ESplatStep GaussianSplattingPass::execute(const OverlayArgs& args) {
    // No scene or no splats returns NoSplats before any argument is checked, so an empty scene
    // never logs.
    if (!args.scene) return ESplatStep::NoSplats;
    RenderingScene& scene = *args.scene;
    SceneSplats& splats = scene.splats();
    const uint32_t n = splats.splat_count();
    if (n == 0) return ESplatStep::NoSplats;

    // Everything the step needs is checked before anything is recorded.
    if (!args.globals || !args.pool || !args.commandBuffer || !args.lightField || !args.depth)
        return fail(kFailedArguments, n, "the overlay arguments are incomplete");
    // The same bound keeps the byte sizes below within 32 bits, for example 32 x 67107840 =
    // 2147450880 for the view records.
    if (n > kMaxSplats) return fail(kFailedCount, n, "at most 67107840 fit one dispatch");
    for (ComputeShader* program : programs)
        if (!program) return fail(kFailedPrograms, n, "the splatting programs are missing");
    if (!splatPipeline) return fail(kFailedPrograms, n, "the splatting programs are missing");
    GraphicsBuffer* cameras = scene.cameras().buffer();
    ConstantBuffer* globals = args.globals->mGlobalConstants;
    if (!splats.splat_buffer() || !splats.chunk_buffer() || !cameras || !globals)
        return fail(kFailedSceneBuffers, n, "the scene's buffers are missing");

    TransientPool& pool = *args.pool;
    const uint32_t gpu = uint32_t(EGraphicsBufferType::GPU);
    const uint32_t indirect = uint32_t(EGraphicsBufferFlags::Indirect);
    const uint32_t drawFlags = indirect | uint32_t(EGraphicsBufferFlags::Index);
    // For n splats this takes one 4-byte key and one 4-byte index each, 56 bytes of draw arguments
    // usable as indirect and index data, 12 bytes of dispatch arguments and one 32-byte view
    // record per splat; n = 1000 takes 4000, 4000 and 32000 bytes.
    ScopedTransient indices = acquire_scoped_buffer(pool, 4 * n, 4, 0, gpu);
    ScopedTransient distances = acquire_scoped_buffer(pool, 4 * n, 4, 0, gpu);
    ScopedTransient drawArguments = acquire_scoped_buffer(pool, kDrawArgumentBytes, 4, drawFlags, gpu);
    ScopedTransient dispatchArguments = acquire_scoped_buffer(pool, 12, 4, indirect, gpu);
    ScopedTransient views = acquire_scoped_buffer(pool, kViewRecordSize * n, kViewRecordSize, 0, gpu);
    if (!indices.valid() || !distances.valid() || !drawArguments.valid() || !dispatchArguments.valid() ||
        !views.valid())
        return fail(kFailedScratch, n, "the transient pool has no buffers left for the splats");
    RadixSortScratch sortScratch;
    // The sort's scratch is taken and checked here, before the first dispatch, so a refusal leaves
    // the command buffer untouched.
    const ERadixSortRefusal refusal = sort.prepare(pool, n, sortScratch);
    if (refusal != ERadixSortRefusal::None)
        return fail(kFailedSort << uint32_t(refusal), n, radix_sort_refusal_text(refusal));

    CommandBuffer* cmd = args.commandBuffer;
    // Only word 0, the splat count, is set; the other fifteen are zero.
    const uint32_t constants[16] = {n};
    ComputeShader* clear = programs[0];
    ComputeShader* keys = programs[1];
    ComputeShader* dispatch = programs[2];
    ComputeShader* project = programs[3];

    // The draw arguments are cleared by their own dispatch first, since the keys program counts
    // the visible splats into them.
    PassResources(EShaderStages::Compute).storage_write(drawArguments.buffer()).declare(cmd);
    backend::cmdb_set_compute_shader_buffer(cmd, clear, "_IndirectBufferRW", drawArguments.buffer());
    backend::cmdb_dispatch(cmd, clear, 1, 1, 1, true);

    PassResources(EShaderStages::Compute)
        .storage_read(cameras)
        .storage_read(splats.splat_buffer())
        .storage_read(splats.chunk_buffer())
        .storage_write(distances.buffer())
        .storage_write(indices.buffer())
        .storage_write(drawArguments.buffer())
        .declare(cmd);
    backend::cmdb_set_compute_shader_constants(cmd, keys, constants);
    backend::cmdb_set_compute_shader_cbuffer(cmd, keys, "_GlobalCB", globals);
    backend::cmdb_set_compute_shader_buffer(cmd, keys, "_CameraBuffer", cameras);
    backend::cmdb_set_compute_shader_buffer(cmd, keys, "_SplatDataBuffer", splats.splat_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, keys, "_ChunkDataBuffer", splats.chunk_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, keys, "_SplatDistanceBufferRW", distances.buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, keys, "_SplatIndexBufferRW", indices.buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, keys, "_IndirectBufferRW", drawArguments.buffer());
    // One group per 1024 splats, rounded up: n = 5000 gives 5 groups.
    backend::cmdb_dispatch(cmd, keys, (n + kGroupSize - 1) / kGroupSize, 1, 1, true);

    // Sorts the distance keys ascending with the splat indices as payload; after the sort's four
    // passes both are back in distances and indices, so the nearest splat's index comes first.
    sort.record({&pool, n, cmd, distances.buffer(), indices.buffer()}, sortScratch);
    // Nothing after the sort reads the distances or the sort's scratch, so both are given back to
    // the pool as soon as the sort is recorded.
    sortScratch = RadixSortScratch();
    distances.reset();

    PassResources(EShaderStages::Compute)
        .storage_read(drawArguments.buffer())
        .storage_write(dispatchArguments.buffer())
        .declare(cmd);
    backend::cmdb_set_compute_shader_buffer(cmd, dispatch, "_IndirectBuffer", drawArguments.buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, dispatch, "_IndirectBufferRW", dispatchArguments.buffer());
    // A single group turns the visible count in the draw arguments into the 12 bytes of dispatch
    // arguments the projection is launched with.
    backend::cmdb_dispatch(cmd, dispatch, 1, 1, 1, true);

    PassResources(EShaderStages::Compute)
        .indirect_args(dispatchArguments.buffer())
        .storage_read(cameras)
        .storage_read(splats.splat_buffer())
        .storage_read(splats.chunk_buffer())
        .storage_read(indices.buffer())
        .storage_read(drawArguments.buffer())
        .storage_write(views.buffer())
        .declare(cmd);
    backend::cmdb_set_compute_shader_cbuffer(cmd, project, "_GlobalCB", globals);
    backend::cmdb_set_compute_shader_constants(cmd, project, constants);
    backend::cmdb_set_compute_shader_buffer(cmd, project, "_CameraBuffer", cameras);
    backend::cmdb_set_compute_shader_buffer(cmd, project, "_SplatDataBuffer", splats.splat_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, project, "_ChunkDataBuffer", splats.chunk_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, project, "_SplatIndexBufferRW", indices.buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, project, "_SplatViewDataRW", views.buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, project, "_IndirectBufferRW", drawArguments.buffer());
    // Indirect, so the projection runs only the groups the visible count asks for, not one per
    // splat of the scene.
    backend::cmdb_dispatch_indirect(cmd, project, dispatchArguments.buffer(), 0, true);

    const float4 clearColour(0.0f, 0.0f, 0.0f, 0.0f);
    // Cleared to zero alpha, so the first, nearest splat blends in at full weight.
    backend::cmdb_clear_render_texture(cmd, args.lightField, &clearColour);
    PassResources(EShaderStages::Graphics)
        .storage_read(cameras)
        .storage_read(views.buffer())
        .indirect_args(drawArguments.buffer())
        .index_read(drawArguments.buffer())
        .color_target(args.lightField)
        .depth_read(args.depth)
        .declare(cmd);
    backend::cmdb_set_viewport(cmd, 0, 0, args.width, args.height);
    backend::cmdb_set_render_targets_2(cmd, args.lightField, args.depth);
    backend::cmdb_set_graphics_pipeline_cbuffer(cmd, splatPipeline, "_GlobalCB", globals);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, splatPipeline, "_CameraBuffer", cameras, 0);
    backend::cmdb_set_graphics_pipeline_buffer(cmd, splatPipeline, "_SplatViewData", views.buffer(), 0);
    // An indirect-count draw: on the software device a plain indirect draw
    // after the forward pass's count draws would take their count.
    GraphicsBuffer* draw = drawArguments.buffer();
    // One buffer serves as the arguments at offset 0, the count at byte 20 and the six indices; at
    // most one draw is taken.
    backend::cmdb_draw_indexed_indirect_count(cmd, splatPipeline, draw, draw, 0, draw, kDrawCountOffset, 1,
                                              EPrimitiveTopology::Triangles, 0);
    // The barrier lets later passes read what the splats left in the light field.
    backend::cmdb_render_texture_barrier(cmd, args.lightField);
    // A drawn step clears the logged causes, so a failure after it logs again.
    reportedFailures = 0;
    return ESplatStep::Drawn;
}

}  // namespace qel
