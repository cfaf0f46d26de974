// Per-frame recording of the sky, anti-aliasing, grading and blit takes the
// same number of heap allocations every frame once the pool and the driver
// are warm: the passes themselves take nothing; what the software driver
// allocates per recorded command is counted with them and must not grow (the
// one-off growth of the engine's table of the driver's blocks aside).
// Counted on a device without the validation layer, whose bookkeeping allocates.
#include <gtest/gtest.h>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "heap_counter.h"
#include "processing/texture_loader.h"
#include "render/global_constants.h"
#include "render/scene/gpu_camera.h"
#include "render/passes/post_process_pass.h"
#include "render/passes/sky_pass.h"
#include "render/transient_pool.h"
#include "support/engine_scope.h"

namespace qel::test {
namespace {

// Sets up the engine, a Vulkan device, the shader library and the asset database, then makes one
// 64 by 48 frame's resources that the sky and post-processing passes share: an RG11B10 colour
// target with the UAV flag, a D32 depth target, an sRGB output, and the globals and camera
// buffers. Four frames are recorded on one reused command buffer. Each is counted from reset to
// close, then submitted and waited for so the next reset finds the buffer idle. Frame 0 is left
// out of the checks, and frames 2 and 3 must equal frame 1. Teardown runs in reverse order of
// creation: the passes and the pool go before the resources they were given, and the device goes
// last.
TEST(PostHeap, FramesOfSkyAndPostProcessingAllocateAlike) {
    // Declared first, the scope is destroyed last, after every object made below it.
    EngineScope engine(nullptr, EngineScope::Strings::WithCache);
    // The backend has to be chosen before any backend:: call, and reset_backend at the end undoes
    // the choice.
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    VulkanDevice* device = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(device, nullptr);
    Allocator* a = memory_globals::system_allocator();
    // Each singleton created here is destroyed only after the inner block closes, so every GPU
    // object made inside that block is already gone.
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(a));
    Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
    ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    Singleton<AssetDB>::create(a);
    register_texture_loader(*Singleton<AssetDB>::get());
    {
        // The inner block scopes every pass and resource, so all of them are destroyed before the
        // singletons and the device.
        const uint32_t w = 64, h = 48;
        CommandQueue* queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        CommandBuffer* cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        TransientPool pool(a);
        // The pool is sized to the frame's width and height, and its first use in frame 0 fills
        // it.
        pool.init(device, w, h);
        PostProcessPass post(a);
        // The output format given here matches the RGBA8_SRGB format of the output target made
        // below.
        ASSERT_TRUE(post.init(device, QEL_ASSETS_DIR, ETextureFormat::RGBA8_SRGB));
        // Upload records and submits on the same queue and command buffer that the frame loop
        // later resets, and smaa_ready is checked only after it.
        post.upload(queue, cmd);
        ASSERT_TRUE(post.smaa_ready());
        SkyPass sky;
        // The formats must match the colour target (RG11B10_Float) and the depth target
        // (D32_Float) that the sky records into.
        ASSERT_TRUE(sky.init(device, ETextureFormat::RG11B10_Float, ETextureFormat::D32_Float));

        const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
        RenderTexture* colour = backend::create_render_texture(device, ETextureDimension::Tex2D, w, h, 1, 1,
                                                               ESampleCount::One, ETextureFlags::UAV,
                                                               ETextureFormat::RG11B10_Float, &black, "colour");
        RenderTexture* depth = backend::create_render_texture(device, ETextureDimension::Tex2D, w, h, 1, 1,
                                                              ESampleCount::One, ETextureFlags::None,
                                                              ETextureFormat::D32_Float, &black, "depth");
        RenderTexture* output = backend::create_render_texture(device, ETextureDimension::Tex2D, w, h, 1, 1,
                                                               ESampleCount::One, ETextureFlags::None,
                                                               ETextureFormat::RGBA8_SRGB, &black, "ColorRT");
        // The buffer holds 48 bytes, and set_constant_buffer_data writes sizeof(GlobalConstants)
        // into it, so that size must fit.
        ConstantBuffer* globals = backend::create_constant_buffer(device, 48, EConstantBufferType::Staged);
        GlobalConstants g;
        g.renderWidth = float(w);
        g.renderHeight = float(h);
        // At 64 by 48, the inverse sizes come to 0.015625 and about 0.0208.
        g.invRenderWidth = 1.0f / w;
        g.invRenderHeight = 1.0f / h;
        backend::set_constant_buffer_data(globals, &g, sizeof(g));
        GpuCamera camera{};
        gpu_camera::set_resolution(camera, uint2{w, h});
        // SMAA is selected, so post.execute takes the anti-aliasing path that smaa_ready
        // confirmed.
        gpu_camera::set_anti_aliasing(camera, uint32_t(EAntiAliasing::SMAA));
        gpu_camera::set_tone_mapper(camera, 3);
        gpu_camera::set_lut_slot(camera, 0xFFFFFFFFu);
        gpu_camera::set_sampler_slot(camera, 0xFFFFFFFFu);
        gpu_camera::set_distortion_lut_slot(camera, 0xFFFFFFFFu);
        // Element size and total size are both sizeof(GpuCamera), so the buffer holds exactly one
        // camera record.
        GraphicsBuffer* cameras = backend::create_graphics_buffer(device, sizeof(GpuCamera), sizeof(GpuCamera),
                                                                  EGraphicsBufferType::Upload,
                                                                  EGraphicsBufferFlags::None, "CamBuff");
        backend::set_buffer_data(cameras, &camera, sizeof(camera), 0);
        // This buffer is bound to the sky as its environment maps, but nothing is written to it
        // here.
        GraphicsBuffer* envMaps = backend::create_graphics_buffer(device, 100, 100, EGraphicsBufferType::GPU,
                                                                  EGraphicsBufferFlags::None, "Env Lights");

        SkyBindings skyBindings;
        skyBindings.globalConstants = globals;
        skyBindings.cameras = cameras;
        skyBindings.envMaps = envMaps;
        PostProcessBindings postBindings;
        postBindings.globalConstants = globals;
        postBindings.cameras = cameras;
        // The same args serve every frame unchanged: this pool, camera, command buffer and pair of
        // targets.
        PostProcessArgs args;
        args.pool = &pool;
        args.camera = &camera;
        args.commandBuffer = cmd;
        args.inputColor = colour;
        args.outputTarget = output;
        args.cameraBuffer = cameras;

        // counts[0] is filled but never compared.
        uint64_t counts[4] = {};
        for (uint32_t frame = 0; frame < 4; ++frame) {
            // Counting starts before the reset, so the whole recording falls inside the window and
            // the submit and wait fall outside it.
            begin_heap_count();
            backend::reset_command_buffer(cmd);
            backend::cmdb_upload_constant_buffer(cmd, globals);
            backend::cmdb_clear_depth(cmd, depth, 0.0f);
            sky.record(cmd, w, h, colour, depth, skyBindings);
            post.execute(args, postBindings);
            backend::close_command_buffer(cmd);
            counts[frame] = end_recording_count();
            backend::submit_command_buffer(queue, cmd);
            // Waiting here lets the next iteration's reset_command_buffer reuse cmd while the GPU
            // is idle.
            backend::wait_command_queue(queue);
        }
        // The first frame fills the pool and sizes the driver's pools.
        EXPECT_EQ(counts[2], counts[1]);
        // Both later frames are compared with frame 1, so any growth from frame to frame shows up
        // as a mismatch.
        EXPECT_EQ(counts[3], counts[1]);

        // The passes and the pool are released while the device and the resources they were given
        // still exist.
        sky.release();
        post.release();
        pool.shutdown();
        backend::destroy_graphics_buffer(envMaps);
        backend::destroy_graphics_buffer(cameras);
        backend::destroy_constant_buffer(globals);
        backend::destroy_render_texture(output);
        backend::destroy_render_texture(depth);
        backend::destroy_render_texture(colour);
        backend::destroy_command_buffer(cmd);
    }
    Singleton<AssetDB>::destroy();
    Singleton<ShaderLibrary>::destroy();
    // The device is destroyed only after every object made from it.
    backend::destroy_device(device);
    GraphicsAPI::reset_backend();
}

}  // namespace
}  // namespace qel::test
