// The renderer's frame takes nothing from the heap once its pools are warm:
// a frame without a scene and Forward frames of a scene (1x, 4x and a
// screen-space filter), each with the interop readback packing the target,
// FastPathTracer frames of a scene with instances (1x and 4x), and reference
// path tracer and debug frames of a scene with instances. Counted on a device
// without the validation layer, whose bookkeeping allocates. The software
// driver itself allocates as it records commands, through the engine's Vulkan
// host-allocation callbacks (every allocation left in a warm frame comes from
// there); that part is the same every frame, so a frame's count, less the
// one-off growth of the engine's table of the driver's blocks, must not change
// from one frame to the next.
#include <gtest/gtest.h>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "heap_counter.h"
#include "render/scene/gpu_camera.h"
#include "render/components/interop_readback_component.h"
#include "render/components/pack_rgb8.h"
#include "render/renderer.h"
#include "processing/primitives.h"
#include "render/scene/scene_instance.h"
#include "scene_fixture.h"
#include "support/engine_scope.h"

namespace qel::test {
namespace {

void expect_warm_frames_alike(Renderer& renderer, uint32_t expectedCode) {
    uint64_t counts[5] = {};
    for (uint32_t frame = 0; frame < 5; ++frame) {
        begin_heap_count();
        renderer.update(0.016f);
        const uint32_t code = renderer.render_frame(0xFFFFFFFFu);
        counts[frame] = end_recording_count();
        EXPECT_EQ(code, expectedCode);
    }
    // The first frames size the pools and descriptor sets.
    for (uint32_t frame = 3; frame < 5; ++frame) EXPECT_EQ(counts[frame], counts[2]) << uint32_t(renderer.render_mode());
}

// The engine, a device without the validation layer, the asset database and
// the module's shader library.
class FrameHeap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
        mDevice = backend::create_device(EDeviceSelection::Best, 0);
        ASSERT_NE(mDevice, nullptr);
        Allocator* a = memory_globals::system_allocator();
        Singleton<AssetDB>::create(a);
        ASSERT_TRUE(Singleton<ShaderLibrary>::create(a));
        Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    }
    void TearDown() override {
        Singleton<ShaderLibrary>::destroy();
        Singleton<AssetDB>::destroy();
        if (mDevice) backend::destroy_device(mDevice);
        GraphicsAPI::reset_backend();
    }

    EngineScope mEngine{nullptr, EngineScope::Strings::WithCache};
    VulkanDevice* mDevice = nullptr;
};

TEST_F(FrameHeap, WarmFramesAllocateTheSameEveryTime) {
    VulkanDevice* device = mDevice;
    Allocator* a = memory_globals::system_allocator();
    {
        Renderer renderer(a);
        InteropReadbackComponent interop(a);
        interop.register_with(renderer);
        renderer.sort_callbacks();
        RendererDesc desc;
        desc.device = device;
        desc.width = 64;
        desc.height = 48;
        ASSERT_TRUE(renderer.init(desc, QEL_ASSETS_DIR));
        gpu_camera::set_resolution(renderer.get_main_camera(), uint2{64, 48});
        const uint64_t size = packed_rgb8_size(64, 48);
        GraphicsBuffer* out = backend::create_graphics_buffer(device, size, 4, EGraphicsBufferType::GPU,
                                                              EGraphicsBufferFlags::None, "out");
        interop.set_output(out, size);
        SceneInstance empty(a);
        // Without a scene, then Forward at 1x, with 4x multisampling (its
        // resolve, sky composite) and with the morphological filter.
        const uint32_t antiAliasing[] = {0, 0, 4, 2};
        for (int withScene = 0; withScene < 4; ++withScene) {
            if (withScene) {
                if (withScene == 1) renderer.set_scene(&empty);
                gpu_camera::set_resolution(renderer.get_main_camera(), uint2{64, 48});
                gpu_camera::set_anti_aliasing(renderer.get_main_camera(), antiAliasing[withScene]);
            }
            expect_warm_frames_alike(renderer, withScene ? RenderResult_Rendered : RenderResult_NoScene);
        }
        // The fast path tracer over a scene with instances.
        TestAssets assets(a);
        SceneInstance boxes(a);
        const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
        add_mesh_entity(boxes, box, float3(0, 0, -3));
        add_mesh_entity(boxes, box, float3(1, 0, -4));
        renderer.set_scene(&boxes);
        renderer.set_render_mode(ERenderMode::FastPathTracer);
        for (uint32_t samples : {0u, 4u}) {
            gpu_camera::set_resolution(renderer.get_main_camera(), uint2{64, 48});
            gpu_camera::set_anti_aliasing(renderer.get_main_camera(), samples);
            gpu_camera::set_spp(renderer.get_main_camera(), 4);
            expect_warm_frames_alike(renderer, RenderResult_Rendered);
        }
        renderer.unset_scene();
        renderer.shutdown();
        backend::destroy_graphics_buffer(out);
    }
}

// The reference path tracer and the debug view over a scene with instances.
TEST_F(FrameHeap, PathTracerAndDebugFramesAllocateTheSameEveryTime) {
    VulkanDevice* device = mDevice;
    Allocator* a = memory_globals::system_allocator();
    {
        TestAssets assets(a);
        const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
        SceneInstance instance(a);
        add_mesh_entity(instance, box, float3(0, 0, -3));
        Renderer renderer(a);
        renderer.sort_callbacks();
        RendererDesc desc;
        desc.device = device;
        desc.width = 32;
        desc.height = 32;
        ASSERT_TRUE(renderer.init(desc, QEL_ASSETS_DIR));
        ASSERT_TRUE(renderer.set_scene(&instance));
        gpu_camera::set_resolution(renderer.get_main_camera(), uint2{32, 32});
        gpu_camera::set_spp(renderer.get_main_camera(), 2);
        for (ERenderMode mode : {ERenderMode::RefPathTracer, ERenderMode::Debug}) {
            renderer.set_render_mode(mode);
            expect_warm_frames_alike(renderer, RenderResult_Rendered);
        }
        renderer.unset_scene();
        renderer.shutdown();
    }
}

}  // namespace
}  // namespace qel::test
