// Views of scene cameras through the renderer as a C++ caller drives it:
// cameras of every small size show their scene, a camera smaller than the
// target leaves the rest of the target black, a camera index the scene does
// not have is refused before anything reaches the device, clip planes the
// record's halves cannot hold are clamped, and a view clears its depth once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "processing/image_writer.h"
#include "processing/texture_loader.h"
#include "render/components/readback_component.h"
#include "render/scene/scene_instance.h"
#include "renderer_fixture.h"
#include "scene_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kTarget = 64;

class CameraViewsTest : public RendererTest {
protected:
    // The anti-aliasing lookup textures load through the texture kind.
    static void SetUpTestSuite() {
        RendererTest::SetUpTestSuite();
        register_texture_loader(*Singleton<AssetDB>::get());
    }
    void SetUp() override {
        RendererTest::SetUp();
        mAssets = std::make_unique<TestAssets>(memory_globals::system_allocator());
        mInstance = std::make_unique<SceneInstance>(memory_globals::system_allocator());
    }
    void TearDown() override {
        RendererTest::TearDown();
        mInstance.reset();
        mAssets.reset();
    }

    // A glowing box that fills the view of a camera at the origin looking down -z.
    void add_glowing_wall() {
        MaterialAsset glow;
        glow.albedoColor = float4(0, 0, 0, 1);
        glow.emission = float3(0.6f, 0.3f, 0.1f);
        const AssetRef material = mAssets->material("glow", glow);
        const AssetRef box = mAssets->mesh("wall", [&](MeshAsset& m) {
            generate_box_mesh(&m, 1.0f);
            for (AssetRef& r : m.materials) r = material;
        });
        add_mesh_entity(*mInstance, box, float3(0, 0, -3), quaternion(), float3(40, 40, 1));
    }
    CameraEntity* add_camera(uint32_t width, uint32_t height) {
        CameraEntity* camera = memory_globals::system_allocator()->make_new<CameraEntity>();
        camera->asset.resolution = uint2{width, height};
        EXPECT_TRUE(mInstance->add_camera(camera));
        return camera;
    }
    std::vector<uint8_t> target_bytes(ReadbackComponent& readback) {
        std::vector<uint8_t> out(size_t(mRenderer->width()) * mRenderer->height() * 4);
        const void* mapped = backend::map_buffer(readback.host_buffer());
        if (mapped) std::memcpy(out.data(), mapped, out.size());
        backend::unmap_buffer(readback.host_buffer());
        return out;
    }

    // A renderer of kTarget x kTarget with the host readback, showing mInstance.
    Renderer& start(ReadbackComponent& readback) {
        Renderer& r = make_renderer();
        readback.register_with(r);
        r.sort_callbacks();
        EXPECT_TRUE(init(kTarget, kTarget));
        EXPECT_TRUE(r.set_scene(mInstance.get()));
        return r;
    }

    std::unique_ptr<TestAssets> mAssets;
    std::unique_ptr<SceneInstance> mInstance;
};

TEST_F(CameraViewsTest, SmallCamerasShowTheirScene) {
    add_glowing_wall();
    const uint2 sizes[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 2}, {2, 3}, {4, 4}, {5, 5}};
    for (uint32_t aa = 0; aa <= 5; ++aa)
        for (const uint2 size : sizes) add_camera(size.x, size.y)->asset.antiAliasing = EAntiAliasing(aa);
    ReadbackComponent readback(memory_globals::system_allocator());
    Renderer& r = start(readback);
    for (uint32_t i = 0; i < 6 * std::size(sizes); ++i) {
        const uint2 size = sizes[i % std::size(sizes)];
        const uint32_t aa = i / std::size(sizes);
        SCOPED_TRACE(std::to_string(size.x) + "x" + std::to_string(size.y) + " aa " + std::to_string(aa));
        ASSERT_EQ(r.render_frame(i), uint32_t(RenderResult_Rendered));
        const std::vector<uint8_t> bytes = target_bytes(readback);
        for (uint32_t y = 0; y < size.y; ++y)
            for (uint32_t x = 0; x < size.x; ++x) {
                const uint8_t* p = &bytes[(y * kTarget + x) * 4];
                EXPECT_GT(p[0], 40) << "pixel " << x << "," << y;
                EXPECT_GT(p[0], p[2]) << "pixel " << x << "," << y;
            }
    }
    EXPECT_TRUE(r.unset_scene());
    r.shutdown();
    EXPECT_EQ(log().validationMessages, 0u);
}

TEST_F(CameraViewsTest, ASmallerCameraLeavesTheRestOfTheTargetBlack) {
    add_glowing_wall();
    add_camera(kTarget, kTarget);
    add_camera(16, 8);
    ReadbackComponent readback(memory_globals::system_allocator());
    Renderer& r = start(readback);
    ASSERT_EQ(r.render_frame(0), uint32_t(RenderResult_Rendered));
    ASSERT_EQ(r.render_frame(1), uint32_t(RenderResult_Rendered));
    const std::vector<uint8_t> bytes = target_bytes(readback);
    uint32_t glowing = 0, stale = 0;
    for (uint32_t y = 0; y < kTarget; ++y)
        for (uint32_t x = 0; x < kTarget; ++x) {
            const uint8_t* p = &bytes[(y * kTarget + x) * 4];
            if (x < 16 && y < 8) glowing += p[0] > 40 ? 1 : 0;
            else stale += p[0] != 0 || p[1] != 0 || p[2] != 0 ? 1 : 0;
        }
    EXPECT_EQ(glowing, 16u * 8u);
    EXPECT_EQ(stale, 0u) << "pixels outside the camera keep an earlier view";
    if (HasFailure()) write_png("/tmp/qel_smaller_camera.png", kTarget, kTarget, 4, bytes.data(), 0);
    EXPECT_TRUE(r.unset_scene());
    r.shutdown();
}

// The record keeps the clip planes as half floats. A far plane past the
// largest one (65504) or a near plane that would round to zero is clamped to
// the nearest the half holds, and a pair that is no range (near not positive,
// far not past near) becomes the nearest that is, with one warning per camera;
// the view draws as with those planes.
TEST_F(CameraViewsTest, ClipPlanesPastTheRecordsHalvesAreClampedAndTheViewDraws) {
    add_glowing_wall();
    struct Case {
        float nearPlane, farPlane;
        bool clamped;
        bool wallSeen;  // the wall lies 2.5 ahead
    };
    const Case cases[] = {{0.1f, 65000.0f, false, true}, {0.1f, 66000.0f, true, true}, {0.1f, 1e9f, true, true},
                          {1e-9f, 100.0f, true, true},   {-1.0f, 100.0f, true, true}, {0.0f, 100.0f, true, true},
                          {3.0f, 3.0f, true, false},     {100.0f, 0.1f, true, false}};
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        CameraEntity* camera = add_camera(16, 16);
        camera->asset.uuid = 100 + i;
        camera->asset.nearPlane = cases[i].nearPlane;
        camera->asset.farPlane = cases[i].farPlane;
    }
    ReadbackComponent readback(memory_globals::system_allocator());
    Renderer& r = start(readback);
    uint32_t clamped = 0;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("near " + std::to_string(cases[i].nearPlane) + ", far " + std::to_string(cases[i].farPlane));
        clamped += cases[i].clamped ? 1u : 0u;
        ASSERT_EQ(r.render_frame(i), uint32_t(RenderResult_Rendered));
        const std::vector<uint8_t> bytes = target_bytes(readback);
        uint32_t glowing = 0;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) glowing += bytes[(y * kTarget + x) * 4] > 40 ? 1 : 0;
        EXPECT_EQ(glowing, cases[i].wallSeen ? 16u * 16u : 0u);
        const GpuCamera& record = r.gpu_scene().cameras().get(int32_t(i));
        const float2 planes = gpu_camera::get_near_far(record);
        EXPECT_TRUE(std::isfinite(planes.y) && planes.x > 0.0f && planes.y > planes.x) << planes.x << " " << planes.y;
        for (uint32_t k = 0; k < 4; ++k)
            for (uint32_t j = 0; j < 4; ++j) EXPECT_TRUE(std::isfinite(record.inverseViewProjection.m[k][j]));
        EXPECT_EQ(log().count_containing("Camera " + std::to_string(100 + i) + ": the clip planes"),
                  cases[i].clamped ? 1u : 0u);
    }
    // Updates of the scene fill the records again: no second warning.
    ASSERT_TRUE(r.gpu_scene().update(*mInstance, false));
    ASSERT_TRUE(r.gpu_scene().update(*mInstance, false));
    EXPECT_EQ(log().count_containing("the clip planes"), clamped);
    EXPECT_TRUE(log().contains("Camera 101: the clip planes 0.1 and 66000 do not fit the camera record's half "
                               "floats; it is drawn with 0.1 and 65504."));
    EXPECT_TRUE(log().contains("Camera 104: the clip planes -1 and 100 are no range (the near plane must be "
                               "positive and the far plane past it); it is drawn with 6.10352e-05 and 100."));
    EXPECT_TRUE(log().contains("Camera 106: the clip planes 3 and 3 are no range (the near plane must be "
                               "positive and the far plane past it); it is drawn with 3 and 3.00195."));
    EXPECT_TRUE(r.unset_scene());
    r.shutdown();
    EXPECT_EQ(log().validationMessages, 0u);
}

// Samples per pixel past the record's 16 bits are drawn as the most it holds,
// with one warning per camera, never as the low bits of the count.
TEST_F(CameraViewsTest, SamplesPerPixelPastSixteenBitsAreClamped) {
    add_glowing_wall();
    const uint32_t spps[] = {65535, 65536, 70000};
    for (uint32_t i = 0; i < std::size(spps); ++i) {
        CameraEntity* camera = add_camera(8, 8);
        camera->asset.uuid = 200 + i;
        camera->asset.spp = spps[i];
    }
    ReadbackComponent readback(memory_globals::system_allocator());
    Renderer& r = start(readback);
    ASSERT_TRUE(r.gpu_scene().update(*mInstance, false));
    for (uint32_t i = 0; i < std::size(spps); ++i) {
        EXPECT_EQ(gpu_camera::get_spp(r.gpu_scene().cameras().get(int32_t(i))), 65535u) << spps[i];
        EXPECT_EQ(log().count_containing("Camera " + std::to_string(200 + i) + ": "), i == 0 ? 0u : 1u) << spps[i];
    }
    EXPECT_TRUE(log().contains(
        "Camera 201: 65536 samples per pixel do not fit the camera record's 16 bits; it is drawn with 65535."));
    EXPECT_TRUE(r.unset_scene());
    r.shutdown();
    EXPECT_EQ(log().validationMessages, 0u);
}

TEST_F(CameraViewsTest, AnIndexPastTheSceneCamerasIsRefused) {
    add_glowing_wall();
    add_camera(8, 8);
    add_camera(8, 8);
    ReadbackComponent readback(memory_globals::system_allocator());
    Renderer& r = start(readback);
    const uint16_t mainFrames = gpu_camera::get_frame_index(r.get_main_camera());
    for (uint32_t index : {2u, 7u, 0xFFFFFFFEu}) {
        log().clear();
        EXPECT_EQ(r.render_frame(index), uint32_t(RenderResult_NotRendered)) << index;
        EXPECT_TRUE(log().contains(("Camera " + std::to_string(index) + " does not exist: the scene has 2 cameras.").c_str()))
            << index;
    }
    // The refused views move no camera's frame counter on.
    EXPECT_EQ(gpu_camera::get_frame_index(r.get_main_camera()), mainFrames);
    EXPECT_EQ(r.render_frame(1), uint32_t(RenderResult_Rendered));
    EXPECT_EQ(log().validationMessages, 0u);
    EXPECT_TRUE(r.unset_scene());
    r.shutdown();
}

// Counts the depth clears recorded while installed: clears of a depth target
// and clears of bound targets that include one.
struct DepthClearCounter {
    static inline uint32_t count = 0;
    static inline decltype(GraphicsOperations::cmdb_clear_depth) original = nullptr;
    static inline decltype(GraphicsOperations::cmdb_clear_render_targets) originalBound = nullptr;
    static void counting(CommandBuffer* cmd, RenderTexture* target, float depth) {
        ++count;
        original(cmd, target, depth);
    }
    static void counting_bound(CommandBuffer* cmd, const float4* color, float depth) {
        for (uint32_t i = 0; i < cmd->renderTargetCount; ++i)
            count += cmd->renderTargets[i] && vk_backend::is_depth_format(cmd->renderTargets[i]->format) ? 1 : 0;
        originalBound(cmd, color, depth);
    }
    DepthClearCounter() {
        auto& operations = const_cast<GraphicsAPI&>(GraphicsAPI::get()).operations;
        original = operations.cmdb_clear_depth;
        originalBound = operations.cmdb_clear_render_targets;
        operations.cmdb_clear_depth = &counting;
        operations.cmdb_clear_render_targets = &counting_bound;
        count = 0;
    }
    ~DepthClearCounter() {
        auto& operations = const_cast<GraphicsAPI&>(GraphicsAPI::get()).operations;
        operations.cmdb_clear_depth = original;
        operations.cmdb_clear_render_targets = originalBound;
    }
};

TEST_F(CameraViewsTest, AViewClearsItsDepthOnce) {
    add_glowing_wall();
    add_camera(32, 32)->asset.antiAliasing = EAntiAliasing::Off;
    add_camera(32, 32)->asset.antiAliasing = EAntiAliasing(4);  // multisampled
    ReadbackComponent readback(memory_globals::system_allocator());
    Renderer& r = start(readback);
    for (uint32_t camera : {0u, 1u}) {
        DepthClearCounter counter;
        EXPECT_EQ(r.render_frame(camera), uint32_t(RenderResult_Rendered));
        EXPECT_EQ(DepthClearCounter::count, 1u) << "camera " << camera;
    }
    EXPECT_TRUE(r.unset_scene());
    r.shutdown();
}

}  // namespace
}  // namespace qel::test
