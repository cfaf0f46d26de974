/*
 * Lights the colour target of a ray-traced frame with compute programs that are chosen per sample
 * rate, indexed by sampleRate below kRates. execute_direct does one dispatch per 8x8 tile.
 * execute_indirect first initialises two argument buffers, then classifies tiles into a list and
 * the first dispatch record, builds an environment-map CDF per tile, and runs up to kMaxIterations
 * indirect dispatches. Between dispatches, the refine program writes the next list and record into
 * the other buffer, and the two buffers swap. draw_variance_heatmap replaces the colour with a
 * heatmap computed from it and the depth.
 */
#include "render/passes/fast_path_tracer_pass.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_buffer_types.h"
#include "processing/pipeline_release.h"
#include "render/global_resources.h"
#include "render/passes/forward_pass.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/passes/scene_compute_bindings.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_lights.h"
#include "render/transient_pool.h"

namespace qel {

namespace {

constexpr uint32_t kGpuMemory = uint32_t(EGraphicsBufferType::GPU);
constexpr uint32_t kIndirect = uint32_t(EGraphicsBufferFlags::Indirect);
const float4 kMarkerColour(1.0f, 1.0f, 1.0f, 1.0f);

// One tile per 8 pixels, rounded up: 1080 gives 135 tiles and 1081 gives 136.
uint32_t tiles_of(uint32_t pixels) { return (pixels + 7u) / 8u; }

// The targets the lighting programs read at the args' sample rate.
PassResources& declare_targets(PassResources& uses, const FastPathTracerArgs& args, bool gbuffer1) {
    // Coverage is declared only at multisampled rates, and G-buffer 1 only when the caller asks
    // for it, as direct lighting does.
    uses.sampled(args.visibility).sampled(args.gbuffer0);
    if (gbuffer1) uses.sampled(args.gbuffer1);
    if (args.sampleRate != 0) uses.sampled(args.coverage);
    return uses;
}

// What the lighting programs read of the scene, for the barriers.
PassResources& declare_geometry(PassResources& uses, RenderingScene& scene) {
    // These declarations are used only for the barriers; the bindings themselves come from
    // bind_scene or bind_scene_geometry.
    return uses.scene_reads(scene).ray_tracing_read(scene.get_tlas());
}

}  // namespace

// Splits spp into iterations. Up to the cap, each sample gets its own iteration: spp 3 gives 3
// iterations of 1 sample. Above the cap, the iteration count stays at kMaxIterations and each
// iteration takes ceil(spp / iterations) samples, so the total can exceed spp by up to iterations
// - 1.
FptIterations fpt_iterations(uint32_t spp) {
    FptIterations split;
    split.iterations = spp < 1 ? 1 : (spp > FastPathTracerPass::kMaxIterations ? FastPathTracerPass::kMaxIterations : spp);
    const uint32_t perIteration = (spp + split.iterations - 1) / split.iterations;
    // spp 0 becomes 1 iteration, and (0 + 0) / 1 = 0 samples is raised to 1.
    split.samplesPerIteration = perIteration < 1 ? 1 : perIteration;
    return split;
}

bool FastPathTracerPass::init(VulkanDevice* device) {
    mDevice = device;
    reload();
    // Always true; a missing program shows up later as a false result from the execute that needs
    // it.
    return true;
}

void FastPathTracerPass::reload() {
    // Everything is released first so that reload can be repeated; without a device, the pass is
    // left empty.
    release();
    if (!mDevice) return;
    // For each sample rate there is one program per lighting kind, because each rate's programs
    // differ.
    for (uint32_t rate = 0; rate < kRates; ++rate) {
        mDirect[rate] = create_library_compute_shader(mDevice, kDirectPrograms[rate]);
        mIndirectLights[rate] = create_library_compute_shader(mDevice, kIndirectLightsPrograms[rate]);
        mIndirectNoLights[rate] = create_library_compute_shader(mDevice, kIndirectNoLightsPrograms[rate]);
        mTileCdf[rate] = create_library_compute_shader(mDevice, kTileCdfPrograms[rate]);
    }
    mDispatchInit = create_library_compute_shader(mDevice, kDispatchInitProgram);
    mClassify = create_library_compute_shader(mDevice, kClassifyProgram);
    mClassifyMs = create_library_compute_shader(mDevice, kClassifyMsProgram);
    mRefine = create_library_compute_shader(mDevice, kRefineProgram);
    mHeatmap = create_library_compute_shader(mDevice, kHeatmapProgram);
}

void FastPathTracerPass::release() {
    for (uint32_t rate = 0; rate < kRates; ++rate) {
        release_compute_shader(&mDirect[rate]);
        release_compute_shader(&mIndirectLights[rate]);
        release_compute_shader(&mIndirectNoLights[rate]);
        release_compute_shader(&mTileCdf[rate]);
    }
    release_compute_shader(&mDispatchInit);
    release_compute_shader(&mClassify);
    release_compute_shader(&mClassifyMs);
    release_compute_shader(&mRefine);
    release_compute_shader(&mHeatmap);
}

void FastPathTracerPass::bind_scene(const FastPathTracerArgs& args, ComputeShader* program) {
    CommandBuffer* cmd = args.cmd;
    RenderingScene& scene = *args.scene;
    GlobalResources& globals = *args.globals;
    TextureManager& textures = scene.textures();
    bind_scene_geometry(cmd, program, scene, globals);
    // _LightBuffer is bound only when the scene has lights, matching execute_indirect's choice of
    // the no-lights program.
    if (scene.lights().lights().size() > 0)
        backend::cmdb_set_compute_shader_buffer(cmd, program, "_LightBuffer", scene.lights().light_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_EnvMapDataBuffer", scene.lights().env_map_buffer());
    backend::cmdb_set_compute_shader_rtas(cmd, program, "_RTAS", scene.get_tlas());
    bind_scene_textures(cmd, program, textures);
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_EnvMapCDFBuffer", textures.env_cdf_buffer());
    const LDBNData& ldbn = globals.mLdbn;
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_Rank1Buffer", ldbn.rank1_buffer());
    // The scrambling keys depend on spp, so each sample count gets its own sequence.
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_ScramblingKeyBuffer", ldbn.scrambling_key_buffer(args.spp));
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_LDBNOffsetBuffer", ldbn.offsets_buffer());
    backend::cmdb_set_compute_shader_texture(cmd, program, "_FGDTexture", globals.mFGDTexture);
    backend::cmdb_set_compute_shader_sampler(cmd, program, "_FGDSampler", globals.mFGDSampler);
    // Rate 0 binds the single-sampled targets; other rates bind the multisampled ones plus
    // coverage.
    if (args.sampleRate == 0) {
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_VBufferTexture", args.visibility);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_GBuffer0Texture", args.gbuffer0);
    } else {
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_VBufferTextureMS", args.visibility);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_GBuffer0TextureMS", args.gbuffer0);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_CoverageTexture", args.coverage);
    }
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_ColorTextureRW", args.color);
}

bool FastPathTracerPass::build_tile_cdf(const FastPathTracerArgs& args, GraphicsBuffer* arguments,
                                        GraphicsBuffer* tileList, GraphicsBuffer* tileCdf) {
    if (args.sampleRate >= kRates) {
        QEL_ASSERT_MSG("Unsupported sample rate for the tile CDF build.");
        return false;
    }
    ComputeShader* program = mTileCdf[args.sampleRate];
    if (!program || !arguments || !tileList || !tileCdf) return false;
    CommandBuffer* cmd = args.cmd;
    RenderingScene& scene = *args.scene;
    // Multisampled rates read the multisampled depth and coverage instead of the visibility buffer
    // and single-sampled depth.
    const bool ms = args.sampleRate != 0;
    PassResources uses(EShaderStages::Compute);
    if (ms)
        uses.sampled(args.gbuffer0).sampled(args.coverage).sampled(args.msDepth);
    else
        uses.sampled(args.visibility).sampled(args.gbuffer0).sampled(args.depth);
    uses.storage_read(scene.cameras().buffer())
        .storage_read(scene.lights().env_map_buffer())
        .storage_read(scene.textures().env_cdf_buffer())
        .storage_read(tileList)
        .storage_write(tileCdf)
        .indirect_args(arguments)
        .declare(cmd);
    // The constants are zero-filled after the first entry; the first holds the row length in
    // tiles, for example 240 for 1920 pixels.
    uint32_t constants[16] = {tiles_of(args.width)};
    backend::cmdb_set_compute_shader_constants(cmd, program, constants);
    backend::cmdb_set_compute_shader_cbuffer(cmd, program, "_GlobalCB", args.globals->mGlobalConstants);
    if (ms) {
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_GBuffer0TextureMS", args.gbuffer0);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_CoverageTexture", args.coverage);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_DepthTextureMS", args.msDepth);
    } else {
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_VBufferTexture", args.visibility);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_GBuffer0Texture", args.gbuffer0);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_DepthTexture", args.depth);
    }
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_CameraBuffer", scene.cameras().buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_EnvMapDataBuffer", scene.lights().env_map_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_EnvMapCDFBuffer", scene.textures().env_cdf_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_TileBuffer", tileList);
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_TileCDFBufferRW", tileCdf);
    // Dispatched from record 0 of `arguments`, the record that classify filled.
    backend::cmdb_dispatch_indirect(cmd, program, arguments, 0, true);
    return true;
}

bool FastPathTracerPass::execute_indirect(const FastPathTracerArgs& args) {
    if (args.sampleRate >= kRates) {
        QEL_ASSERT_MSG("Unsupported sample rate for the tile CDF build.");
        return false;
    }
    RenderingScene* scene = args.scene;
    const bool ms = args.sampleRate != 0;
    // The single-sampled depth is required even at multisampled rates, because refine and the
    // heatmap read it; multisampled rates also need coverage and the multisampled depth.
    if (!args.cmd || !args.pool || !scene || !args.globals || !args.visibility || !args.gbuffer0 || !args.depth ||
        !args.color || (ms && (!args.coverage || !args.msDepth)))
        return false;
    if (!scene->get_tlas()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return false;
    }
    const bool lights = scene->lights().lights().size() > 0;
    // The lighting program is chosen once by whether the scene has lights.
    ComputeShader* indirect = lights ? mIndirectLights[args.sampleRate] : mIndirectNoLights[args.sampleRate];
    ComputeShader* classify = ms ? mClassifyMs : mClassify;
    if (!indirect || !classify || !mDispatchInit || !mRefine || !mTileCdf[args.sampleRate]) return false;

    CommandBuffer* cmd = args.cmd;
    TransientPool& pool = *args.pool;
    const uint32_t tilesX = tiles_of(args.width), tilesY = tiles_of(args.height);
    // For example, 1920 x 1080 gives 240 x 135 = 32,400 tiles.
    const uint32_t tiles = tilesX * tilesY;
    // One kRecordBytes dispatch record per possible iteration; iteration i reads record i.
    ScopedTransient bufferA = acquire_scoped_buffer(pool, kMaxIterations * kRecordBytes, kRecordBytes, kIndirect, kGpuMemory);
    ScopedTransient bufferB = acquire_scoped_buffer(pool, kMaxIterations * kRecordBytes, kRecordBytes, kIndirect, kGpuMemory);
    // Two lists of `tiles` entries.
    ScopedTransient tileList = acquire_scoped_buffer(pool, tilesY * ((args.width + 7u) & ~7u), 4, 0, kGpuMemory);
    ScopedTransient tileCdf = acquire_scoped_buffer(pool, kTileCdfBytes * tiles, 2, 0, kGpuMemory);
    if (!bufferA.valid() || !bufferB.valid() || !tileList.valid() || !tileCdf.valid()) return false;
    GraphicsBuffer* current = bufferA.buffer();
    GraphicsBuffer* other = bufferB.buffer();
    GraphicsBuffer* list = tileList.buffer();

    backend::cmdb_begin_marker(cmd, "FPT Indirect Lighting", &kMarkerColour);
    // Both argument buffers are initialised before classify writes the first one.
    PassResources(EShaderStages::Compute).storage_write(current).storage_write(other).declare(cmd);
    backend::cmdb_set_compute_shader_buffer(cmd, mDispatchInit, "_IndirectDispatchArgs0RW", current);
    backend::cmdb_set_compute_shader_buffer(cmd, mDispatchInit, "_IndirectDispatchArgs1RW", other);
    backend::cmdb_dispatch(cmd, mDispatchInit, 1, 1, 1, true);

    // The sample count per pixel: rate 0 gives 1 and rate 2 gives 4.
    const uint32_t samples = 1u << args.sampleRate;
    {
        uint32_t constants[16] = {samples};
        PassResources(EShaderStages::Compute)
            .sampled(args.visibility)
            .storage_read(scene->cameras().buffer())
            .storage_write(current)
            .storage_write(list)
            .declare(cmd);
        backend::cmdb_set_compute_shader_constants(cmd, classify, constants);
        backend::cmdb_set_compute_shader_cbuffer(cmd, classify, "_GlobalCB", args.globals->mGlobalConstants);
        backend::cmdb_set_compute_shader_buffer(cmd, classify, "_CameraBuffer", scene->cameras().buffer());
        backend::cmdb_set_compute_shader_render_texture(cmd, classify, ms ? "_VBufferTextureMS" : "_VBufferTexture",
                                                        args.visibility);
        backend::cmdb_set_compute_shader_buffer(cmd, classify, "_IndirectDispatchArgsRW", current);
        backend::cmdb_set_compute_shader_buffer(cmd, classify, "_TileBufferRW", list);
        // One group per tile, covering the whole view.
        backend::cmdb_dispatch(cmd, classify, tilesX, tilesY, 1, true);
    }

    const FptIterations split = fpt_iterations(args.spp);
    if (!build_tile_cdf(args, current, list, tileCdf.buffer())) {
        // The marker is closed on failure too, so that begin and end stay paired.
        backend::cmdb_end_marker(cmd);
        return false;
    }

    // Scene and list bindings are made once and reused by every iteration.
    bind_scene(args, indirect);
    backend::cmdb_set_compute_shader_buffer(cmd, indirect, "_TileBuffer", list);
    backend::cmdb_set_compute_shader_buffer(cmd, indirect, "_EnvMapTileCDFBuffer", tileCdf.buffer());
    // The list holds two halves: each iteration reads from readOffset, and refine writes the next
    // list at writeOffset; the two swap after each refine.
    uint32_t readOffset = 0, writeOffset = tiles;
    for (uint32_t i = 0; i < split.iterations; ++i) {
        // Zero-filled after the six entries: iteration, read offset, tiles per row, samples per
        // iteration, write offset and samples per pixel.
        const uint32_t constants[16] = {i, readOffset, tilesX, split.samplesPerIteration, writeOffset, samples};
        PassResources uses(EShaderStages::Compute);
        declare_geometry(declare_targets(uses, args, false), *scene)
            .storage_read(lights ? scene->lights().light_buffer() : nullptr)
            .storage_read(scene->lights().env_map_buffer())
            .storage_read(list)
            .storage_read(tileCdf.buffer())
            .indirect_args(current)
            .storage_write(args.color)
            .declare(cmd);
        backend::cmdb_set_compute_shader_constants(cmd, indirect, constants);
        // Every iteration reuses the bindings above; only the last one moves on.
        backend::cmdb_dispatch_indirect(cmd, indirect, current, kRecordBytes * i, i + 1 == split.iterations);
        // This barrier lets refine, or a later pass, read the colour this iteration wrote.
        backend::cmdb_render_texture_barrier(cmd, args.color);
        // The last iteration has no refine, since no further dispatch would use its output.
        if (i + 1 == split.iterations) break;
        PassResources(EShaderStages::Compute)
            .sampled(args.color)
            .sampled(args.depth)
            .storage_read(scene->cameras().buffer())
            .storage_write(list)
            .storage_write(other)
            .indirect_args(current)
            .declare(cmd);
        backend::cmdb_set_compute_shader_constants(cmd, mRefine, constants);
        backend::cmdb_set_compute_shader_cbuffer(cmd, mRefine, "_GlobalCB", args.globals->mGlobalConstants);
        backend::cmdb_set_compute_shader_buffer(cmd, mRefine, "_CameraBuffer", scene->cameras().buffer());
        backend::cmdb_set_compute_shader_render_texture(cmd, mRefine, "_SignalBuffer", args.color);
        backend::cmdb_set_compute_shader_render_texture(cmd, mRefine, "_DepthTexture", args.depth);
        backend::cmdb_set_compute_shader_buffer(cmd, mRefine, "_TileBufferRW", list);
        backend::cmdb_set_compute_shader_buffer(cmd, mRefine, "_IndirectDispatchArgsRW", other);
        // Refine runs over the same record i as the lighting dispatch and writes the next record
        // into `other`.
        backend::cmdb_dispatch_indirect(cmd, mRefine, current, kRecordBytes * i, true);
        // After the swap, the next iteration dispatches from the buffer refine just wrote, at
        // record i + 1.
        GraphicsBuffer* swap = current;
        current = other;
        other = swap;
        const uint32_t offset = readOffset;
        readOffset = writeOffset;
        writeOffset = offset;
    }
    backend::cmdb_end_marker(cmd);
    return true;
}

bool FastPathTracerPass::execute_direct(const FastPathTracerArgs& args) {
    // An unsupported rate simply returns false here, without an assertion.
    if (args.sampleRate >= kRates) return false;
    ComputeShader* program = mDirect[args.sampleRate];
    RenderingScene* scene = args.scene;
    const bool ms = args.sampleRate != 0;
    if (!program || !args.cmd || !scene || !args.globals || !args.visibility || !args.gbuffer0 || !args.gbuffer1 ||
        !args.color || (ms && !args.coverage))
        return false;
    if (!scene->get_tlas()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return false;
    }
    CommandBuffer* cmd = args.cmd;
    backend::cmdb_begin_marker(cmd, "FPT Direct Lighting", &kMarkerColour);
    PassResources uses(EShaderStages::Compute);
    declare_geometry(declare_targets(uses, args, true), *scene)
        .storage_read(scene->lights().light_buffer())
        .storage_write(args.color)
        .declare(cmd);
    // Zero-filled after the samples-per-pixel entry.
    const uint32_t constants[16] = {1u << args.sampleRate};
    backend::cmdb_set_compute_shader_constants(cmd, program, constants);
    bind_scene_geometry(cmd, program, *scene, *args.globals);
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_LightBuffer", scene->lights().light_buffer());
    backend::cmdb_set_compute_shader_rtas(cmd, program, "_RTAS", scene->get_tlas());
    // Shadow rays test clipped and transparent candidates against their
    // materials' textures.
    bind_scene_textures(cmd, program, scene->textures());
    if (!ms) {
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_VBufferTexture", args.visibility);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_GBuffer0Texture", args.gbuffer0);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_GBuffer1Texture", args.gbuffer1);
    } else {
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_VBufferTextureMS", args.visibility);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_GBuffer0TextureMS", args.gbuffer0);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_GBuffer1TextureMS", args.gbuffer1);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_CoverageTexture", args.coverage);
    }
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_ColorTextureRW", args.color);
    // One group per 8x8 tile.
    backend::cmdb_dispatch(cmd, program, tiles_of(args.width), tiles_of(args.height), 1, true);
    backend::cmdb_render_texture_barrier(cmd, args.color);
    backend::cmdb_end_marker(cmd);
    return true;
}

bool FastPathTracerPass::draw_variance_heatmap(const FastPathTracerArgs& args) {
    // Requires the pool because the heatmap goes through a transient texture.
    if (!mHeatmap || !args.cmd || !args.pool || !args.scene || !args.globals || !args.color || !args.depth)
        return false;
    CommandBuffer* cmd = args.cmd;
    ScopedTransient heatmap =
        acquire_scoped_render_texture(*args.pool, uint16_t(ETextureDimension::Tex2D), uint8_t(ESampleCount::One),
                                      uint8_t(ETextureFlags::UAV), uint32_t(ETextureFormat::RG11B10_Float), 1);
    if (!heatmap.valid()) return false;
    backend::cmdb_begin_marker(cmd, "FPT Variance Heatmap", &kMarkerColour);
    PassResources(EShaderStages::Compute)
        .sampled(args.color)
        .sampled(args.depth)
        .storage_read(args.scene->cameras().buffer())
        .storage_write(heatmap.render_texture())
        .declare(cmd);
    backend::cmdb_set_compute_shader_cbuffer(cmd, mHeatmap, "_GlobalCB", args.globals->mGlobalConstants);
    backend::cmdb_set_compute_shader_buffer(cmd, mHeatmap, "_CameraBuffer", args.scene->cameras().buffer());
    backend::cmdb_set_compute_shader_render_texture(cmd, mHeatmap, "_SignalBuffer", args.color);
    backend::cmdb_set_compute_shader_render_texture(cmd, mHeatmap, "_DepthTexture", args.depth);
    backend::cmdb_set_compute_shader_render_texture(cmd, mHeatmap, "_HeatMapTextureRW", heatmap.render_texture());
    backend::cmdb_dispatch(cmd, mHeatmap, tiles_of(args.width), tiles_of(args.height), 1, true);
    // The heatmap write is completed before the texture becomes the copy's source; the copy then
    // overwrites the colour with it.
    backend::cmdb_render_texture_barrier(cmd, heatmap.render_texture());
    PassResources(EShaderStages::None)
        .transfer_src(heatmap.render_texture())
        .transfer_dst(args.color)
        .declare(cmd);
    backend::cmdb_copy_texture(cmd, heatmap.render_texture(), args.color);
    backend::cmdb_end_marker(cmd);
    return true;
}

}  // namespace qel
