// The forward frame's recording (batch pass, forward pass, multisample
// resolve) takes no more from the heap in one frame than in the next: the
// passes' own work is pooled (transient buffers, descriptor pools, declared
// uses on the stack), and what the software driver allocates as it records
// stays the same, less the one-off growth of the engine's table of the
// driver's blocks. Counted without the validation layer.
#include <gtest/gtest.h>

#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_buffer_types.h"
#include "gpu/shader_library.h"
#include "heap_counter.h"
#include "render/passes/batch_pass.h"
#include "render/passes/forward_pass.h"
#include "render/global_constants.h"
#include "render/global_resources.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"
#include "scene_fixture.h"
#include "support/engine_scope.h"

namespace qel::test {
namespace {

// Builds a scene of forty boxes and one directional light on its own device, records five forward
// frames through the batch and forward passes, and compares the recording's heap counts of the
// warm frames; teardown then destroys the targets, passes, pool, scene and globals before the
// singletons and the device.
TEST(ForwardHeap, FramesRecordWithoutGrowingTheHeap) {
    EngineScope engine(nullptr, EngineScope::Strings::WithCache);
    // Vulkan is selected before any backend call creates the device.
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    VulkanDevice* device = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(device, nullptr);
    Allocator* a = memory_globals::system_allocator();
    Singleton<AssetDB>::create(a);
    // The shader library is created, pointed at the asset directory and loaded, in that order,
    // before any pass is initialised.
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(a));
    Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
    ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    {
        TestAssets assets(a);
        const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
        SceneInstance instance(a);
        // Eight boxes to a row, five rows deep: box 13, for example, sits at x = 5, z = -1.
        for (uint32_t i = 0; i < 40; ++i) add_mesh_entity(instance, box, float3(float(i % 8), 0, -float(i / 8)));
        LightEntity* light = a->make_new<LightEntity>();
        light->asset.type = ELightType::Directional;
        // The single light matches the light count of one written into the constants below.
        ASSERT_TRUE(instance.add_light(light));

        CommandQueue* queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        CommandBuffer* cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        GlobalResources globals(a);
        globals.startup(device, QEL_ASSETS_DIR);
        // The globals are uploaded once, before the frame loop, so no frame counts their upload.
        globals.upload(queue, cmd);
        RenderingScene scene(a);
        scene.init(device);
        scene.build(instance);
        // The scene is built from the instance and uploaded before any frame records.
        scene.upload(queue, cmd);
        TransientPool pool(a);
        // The pool is sized like the 64 by 64 targets below.
        pool.init(device, 64, 64);
        BatchPass batch(a);
        ForwardPass forward(a);
        batch.init(device);
        forward.init(device);
        // Every target is 64 by 64 with one layer and one mip, differing only in sample count,
        // flags and format.
        auto target = [&](ESampleCount samples, ETextureFlags flags, ETextureFormat format) {
            return backend::create_render_texture(device, ETextureDimension::Tex2D, 64, 64, 1, 1, samples, flags,
                                                  format, nullptr, "target");
        };
        // Depth is four-sample to match the sample count given to the forward pass; colour and
        // coverage are single-sample UAV targets.
        RenderTexture* msDepth = target(ESampleCount::Four, ETextureFlags::None, ETextureFormat::D32_Float);
        RenderTexture* color = target(ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG11B10_Float);
        RenderTexture* coverage = target(ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG8);
        GlobalConstants constants;
        constants.cameraIndex = scene.cameras().count();
        constants.lightCount = 1;
        constants.instanceCount = scene.instance_count();
        backend::set_constant_buffer_data(globals.mGlobalConstants, &constants, sizeof(constants));
        gpu_camera::set_defaults(CameraAsset(), scene.cameras().get(kMainCamera));

        // One count per frame, compared after the loop.
        uint64_t recording[5] = {};
        for (uint32_t frame = 0; frame < 5; ++frame) {
            // Counting starts before the reset, so the reset's own allocations are counted too.
            begin_heap_count();
            backend::reset_command_buffer(cmd);
            backend::cmdb_upload_constant_buffer(cmd, globals.mGlobalConstants);
            scene.cameras().upload_main_camera(cmd);
            // Both buffers are acquired and released each frame, so warm frames get the pool's
            // existing slots back instead of new buffers.
            TransientHandle args = pool.acquire_buffer(64, 4, uint32_t(EGraphicsBufferFlags::Indirect), 0);
            TransientHandle order = pool.acquire_buffer(BatchPass::indirection_bytes(scene.instance_count()), 4, 0, 0);
            batch.execute({&scene, &globals, &pool, cmd, args.buffer(), order.buffer()});
            forward.execute({&scene, &globals, 64, 64, cmd, args.buffer(), order.buffer(), color, msDepth, &pool,
                             ESampleCount::Four, coverage});
            pool.release(args);
            pool.release(order);
            backend::close_command_buffer(cmd);
            // The count is read after closing but before submitting and waiting, so it measures
            // recording alone.
            recording[frame] = end_recording_count();
            backend::submit_command_buffer(queue, cmd);
            backend::wait_command_queue(queue);
        }
        // The first frames size the pools (the second also sorts the sun's
        // shadow grid, built by the first); the later ones reuse them.
        EXPECT_EQ(recording[3], recording[2]);
        // Frames 0 and 1 are left out, as the comment above says.
        EXPECT_EQ(recording[4], recording[2]);

        // The targets were not taken from the pool, so they are destroyed by hand before the
        // passes that used them.
        for (RenderTexture* t : {msDepth, color, coverage}) backend::destroy_render_texture(t);
        forward.release();
        batch.release();
        pool.shutdown();
        scene.shutdown();
        // The globals' pipelines are released before the globals themselves.
        globals.release_pipelines();
        globals.release();
        backend::destroy_command_buffer(cmd);
    }
    Singleton<ShaderLibrary>::destroy();
    Singleton<AssetDB>::destroy();
    backend::destroy_device(device);
    GraphicsAPI::reset_backend();
}

}  // namespace
}  // namespace qel::test
