// The image-space passes of one 512 x 512 view on the software device: the
// sky behind geometry that covers the view, then post-processing (grading alone,
// with FXAA, with the three morphological passes), each recorded, submitted
// and waited for. No peer renders these passes alone; the figures say what
// they take of a frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "processing/texture_loader.h"
#include "processing/vertex_packing.h"
#include "render/global_constants.h"
#include "render/scene/gpu_camera.h"
#include "render/passes/post_process_pass.h"
#include "render/passes/sky_pass.h"
#include "render/transient_pool.h"

namespace qel {
namespace {

// Width and height of every target, of the transient pool and of the resolution the camera
// carries, so every pass works on 512 x 512.
constexpr uint32_t kSize = 512;

// Everything built here lives until program exit; setup problems are recorded in failure instead
// of aborting, so each benchmark can skip with the reason.
struct Bench {
    Bench() {
        memory_globals::initialize(SystemAllocatorType_Track);
        memory_globals::register_thread();
        Allocator* a = memory_globals::system_allocator();
        Singleton<StringCache>::create(a);
        Singleton<AssetDB>::create(a);
        register_texture_loader(*Singleton<AssetDB>::get());
        // The backend is chosen before the device is created, and the destructor resets it only
        // after destroying the device.
        GraphicsAPI::set_backend(EGraphicsBackend::Vulkan);
        device = backend::create_device(EDeviceSelection::Best, 0);
        queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        Singleton<ShaderLibrary>::create(a);
        Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
        Singleton<ShaderLibrary>::get()->load();
        pool = new TransientPool(a);
        pool->init(device, kSize, kSize);
        post = new PostProcessPass(a);
        // RGBA8_SRGB here matches the output target created below, and the sky's colour and depth
        // formats match colour and depth.
        post->init(device, QEL_ASSETS_DIR, ETextureFormat::RGBA8_SRGB);
        post->upload(queue, cmd);
        sky.init(device, ETextureFormat::RG11B10_Float, ETextureFormat::D32_Float);

        const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
        // colour is both the sky's target and the post-processing input; it starts black with
        // alpha 1 and then receives the test picture.
        colour = backend::create_render_texture(device, ETextureDimension::Tex2D, kSize, kSize, 1, 1, ESampleCount::One,
                                                ETextureFlags::UAV, ETextureFormat::RG11B10_Float, &black, "colour");
        depth = backend::create_render_texture(device, ETextureDimension::Tex2D, kSize, kSize, 1, 1, ESampleCount::One,
                                               ETextureFlags::None, ETextureFormat::D32_Float, &black, "depth");
        output = backend::create_render_texture(device, ETextureDimension::Tex2D, kSize, kSize, 1, 1,
                                                ESampleCount::One, ETextureFlags::None, ETextureFormat::RGBA8_SRGB,
                                                &black, "ColorRT");
        // 48 bytes are reserved for the global constants; only the render size and its reciprocals
        // are set, e.g. 1/512 = 0.001953125.
        globals = backend::create_constant_buffer(device, 48, EConstantBufferType::Staged);
        GlobalConstants g;
        g.renderWidth = g.renderHeight = float(kSize);
        g.invRenderWidth = g.invRenderHeight = 1.0f / kSize;
        if (!backend::set_constant_buffer_data(globals, &g, sizeof(g)))
            failure = "the benchmark's constants were not written";
        cameras = backend::create_graphics_buffer(device, sizeof(GpuCamera), sizeof(GpuCamera),
                                                  EGraphicsBufferType::Upload, EGraphicsBufferFlags::None, "CamBuff");
        envMaps = backend::create_graphics_buffer(device, 100, 100, EGraphicsBufferType::GPU,
                                                  EGraphicsBufferFlags::None, "Env Lights");

        // A picture with edges everywhere: discs on a gradient.
        std::vector<uint32_t> texels(kSize * kSize);
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) {
                // Each 64 x 64 tile holds a disc of radius 20 around its centre: at x = y = 40, dx
                // = dy = 8 and 64 + 64 < 400, so that texel is in a disc.
                const int dx = int(x % 64) - 32, dy = int(y % 64) - 32;
                const bool disc = dx * dx + dy * dy < 400;
                // The disc colour goes above 1, which the float format keeps, while the background
                // red rises from 0.1 to just under 0.4 across a row; each texel packs into 32
                // bits, matching the 4 bytes per texel staged below.
                texels[y * kSize + x] = float3_to_r11g11b10f(disc ? float3(2.0f, 1.5f, 0.5f)
                                                                  : float3(0.1f + 0.3f * x / kSize, 0.2f, 0.3f));
            }
        GraphicsBuffer* staging = backend::create_graphics_buffer(device, texels.size() * 4, 4,
                                                                  EGraphicsBufferType::Upload,
                                                                  EGraphicsBufferFlags::None, "staging");
        if (!backend::set_buffer_data(staging, texels.data(), texels.size() * 4, 0))
            failure = "the benchmark's picture was not staged";
        backend::reset_command_buffer(cmd);
        backend::cmdb_upload_texture_subresource(cmd, staging, 0, colour, 0, 0);
        backend::cmdb_upload_constant_buffer(cmd, globals);
        backend::close_command_buffer(cmd);
        // Waiting for the queue before destroying the staging buffer keeps the copy from reading
        // freed memory.
        if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue))
            failure = "the benchmark's input was not uploaded";
        backend::destroy_graphics_buffer(staging);
    }
    // Teardown runs in reverse: passes and resources go before the device, the device before the
    // backend is reset, and the singletons and memory globals last.
    ~Bench() {
        sky.release();
        post->release();
        delete post;
        pool->shutdown();
        delete pool;
        backend::destroy_graphics_buffer(envMaps);
        backend::destroy_graphics_buffer(cameras);
        backend::destroy_constant_buffer(globals);
        backend::destroy_render_texture(output);
        backend::destroy_render_texture(depth);
        backend::destroy_render_texture(colour);
        backend::destroy_command_buffer(cmd);
        Singleton<ShaderLibrary>::destroy();
        backend::destroy_device(device);
        GraphicsAPI::reset_backend();
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        memory_globals::unregister_thread();
        memory_globals::shutdown();
    }

    // False when the frame's work did not run.
    bool frame(uint32_t antiAliasing, bool withSky) {
        // The camera is rebuilt and written to the upload buffer every frame, so anti-aliasing is
        // the only camera setting that differs between the benchmarks.
        GpuCamera camera{};
        gpu_camera::set_resolution(camera, uint2{kSize, kSize});
        gpu_camera::set_anti_aliasing(camera, antiAliasing);
        gpu_camera::set_tone_mapper(camera, 3);
        gpu_camera::set_lut_slot(camera, 0xFFFFFFFFu);
        gpu_camera::set_sampler_slot(camera, 0xFFFFFFFFu);
        gpu_camera::set_distortion_lut_slot(camera, 0xFFFFFFFFu);
        // A failed write returns before anything is recorded, and run_frames reports it as a
        // submission that did not run.
        if (!backend::set_buffer_data(cameras, &camera, sizeof(camera), 0)) return false;
        backend::reset_command_buffer(cmd);
        if (withSky) {
            // Reversed depth: 1 is the near plane, so geometry covers every
            // pixel, the sky is tested and hidden, and SMAA sees the picture.
            backend::cmdb_clear_depth(cmd, depth, 1.0f);
            SkyBindings s;
            s.globalConstants = globals;
            s.cameras = cameras;
            s.envMaps = envMaps;
            sky.record(cmd, kSize, kSize, colour, depth, s);
        }
        PostProcessBindings b;
        b.globalConstants = globals;
        b.cameras = cameras;
        PostProcessArgs args;
        args.pool = pool;
        // args points at the local camera, which lives until frame returns, after the wait on the
        // queue.
        args.camera = &camera;
        args.commandBuffer = cmd;
        args.inputColor = colour;
        args.outputTarget = output;
        args.cameraBuffer = cameras;
        post->execute(args, b);
        backend::close_command_buffer(cmd);
        // Submitting and then waiting puts the full device work into every iteration, not just the
        // recording.
        return backend::submit_command_buffer(queue, cmd) && backend::wait_command_queue(queue);
    }

    // Set by the constructor on a failed write, upload or submission; a later failure overwrites
    // an earlier one.
    const char* failure = nullptr;  // why no frame can run

    VulkanDevice* device = nullptr;
    CommandQueue* queue = nullptr;
    CommandBuffer* cmd = nullptr;
    TransientPool* pool = nullptr;
    PostProcessPass* post = nullptr;
    SkyPass sky;
    RenderTexture* colour = nullptr;
    RenderTexture* depth = nullptr;
    RenderTexture* output = nullptr;
    ConstantBuffer* globals = nullptr;
    GraphicsBuffer* cameras = nullptr;
    GraphicsBuffer* envMaps = nullptr;
};

Bench& bench() {
    // Built on the first call from any benchmark and shared by all of them, outside every timed
    // loop, so device creation and shader loading are never measured.
    static Bench b;
    return b;
}

// Runs `frame` once per iteration; a frame whose work did not run ends the benchmark.
template <typename Frame>
void run_frames(benchmark::State& state, Frame frame) {
    Bench& b = bench();
    // The check comes before the timed loop, so a broken setup skips each benchmark without
    // running a frame.
    if (b.failure) {
        state.SkipWithError(b.failure);
        return;
    }
    for (auto _ : state)
        if (!frame(b)) {
            state.SkipWithError("a submission did not run");
            break;
        }
}

// Measures a reset, close, submit and wait with nothing recorded, the fixed cost included in every
// other benchmark's figure.
void BM_EmptySubmission(benchmark::State& state) {
    run_frames(state, [](Bench& b) {
        backend::reset_command_buffer(b.cmd);
        backend::close_command_buffer(b.cmd);
        return backend::submit_command_buffer(b.queue, b.cmd) && backend::wait_command_queue(b.queue);
    });
}
void BM_Grade(benchmark::State& state) {
    // Modes 0, 1 and 2 give grading alone, FXAA and the morphological passes in the three
    // benchmarks here, all without the sky.
    run_frames(state, [](Bench& b) { return b.frame(0, false); });
}
void BM_Fxaa(benchmark::State& state) {
    run_frames(state, [](Bench& b) { return b.frame(1, false); });
}
void BM_Smaa(benchmark::State& state) {
    run_frames(state, [](Bench& b) { return b.frame(2, false); });
}
void BM_SkyAndSmaa(benchmark::State& state) {
    // Adds the depth clear and sky pass before SMAA, so the difference from BM_Smaa is the sky's
    // cost behind covering geometry.
    run_frames(state, [](Bench& b) { return b.frame(2, true); });
}
// Real time, because the CPU time of this thread would leave out work done while it waits on the
// queue.
BENCHMARK(BM_EmptySubmission)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Grade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fxaa)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Smaa)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SkyAndSmaa)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();
