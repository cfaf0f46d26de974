// The GPU scene's members on the device: camera buffers with the main camera
// after the scene cameras, light and environment-map buffers that only grow,
// and bindless slots with their distribution buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "core/string_cache.h"
#include "gpu/vulkan/vk_types.h"
#include "render/camera_set.h"
#include "render/gpu_camera.h"
#include "render/gpu_env_map.h"
#include "render/scene_lights.h"
#include "render/texture_manager.h"
#include "render_program_test.h"
#include "scene_fixture.h"

namespace qel::test {
namespace {

class SceneMembersTest : public RenderProgramTest {
protected:
    void SetUp() override {
        RenderProgramTest::SetUp();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        mAssets = new TestAssets(memory_globals::system_allocator());
        mInstance = new SceneInstance(memory_globals::system_allocator());
    }
    void TearDown() override {
        delete mInstance;
        delete mAssets;
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        RenderProgramTest::TearDown();
    }
    uint64_t size_of(GraphicsBuffer* b) { return b ? b->size : 0; }

    TestAssets* mAssets = nullptr;
    SceneInstance* mInstance = nullptr;
    Allocator* mAlloc = memory_globals::system_allocator();
};

TEST_F(SceneMembersTest, MainCameraFollowsTheSceneCameras) {
    CameraSet cameras(mAlloc);
    TextureManager textures(mAlloc);
    cameras.init(device());
    // The main camera names no lookup table and no sampler until one is given.
    EXPECT_EQ(cameras.get(kMainCamera).lutSlot, kGpuSlotNone);
    EXPECT_EQ(cameras.get(kMainCamera).samplerSlot, kGpuSlotNone);
    EXPECT_EQ(gpu_camera::get_resolution(cameras.get(kMainCamera)).x, 256u);

    // No scene camera: buffers of one record, nothing written.
    cameras.upload(mCmd);
    ASSERT_NE(cameras.buffer(), nullptr);
    EXPECT_EQ(size_of(cameras.buffer()), 384u);

    for (uint32_t i = 0; i < 2; ++i) {
        CameraEntity* c = mAlloc->make_new<CameraEntity>();
        c->asset.resolution = {100 + i, 50};
        mInstance->add_camera(c);
    }
    cameras.update_from_scene(*mInstance, textures);
    gpu_camera::set_resolution(cameras.get(kMainCamera), uint2{640, 480});
    cameras.upload(mCmd);
    cameras.upload_main_camera(mCmd);
    EXPECT_EQ(size_of(cameras.buffer()), 3u * 384u);
    const std::vector<GpuCamera> records = read<GpuCamera>(cameras.buffer(), 3);
    EXPECT_EQ(gpu_camera::get_resolution(records[0]).x, 100u);
    EXPECT_EQ(gpu_camera::get_resolution(records[1]).x, 101u);
    EXPECT_EQ(gpu_camera::get_resolution(records[2]).x, 640u);  // the main camera is record n
    EXPECT_EQ(records[0].samplerSlot, 0u);
    EXPECT_EQ(records[0].lutSlot, kGpuSlotNone);

    cameras.get(2);
    EXPECT_TRUE(log().has("Assertion failed: i < mSize"));
    cameras.clear();
    EXPECT_EQ(cameras.buffer(), nullptr);
}

TEST_F(SceneMembersTest, LightBuffersGrowWithSlack) {
    SceneLights lights(mAlloc);
    TextureManager textures(mAlloc);
    lights.init(device());
    lights.build(*mInstance, textures);
    lights.upload(mCmd);
    EXPECT_EQ(size_of(lights.light_buffer()), 64u);
    EXPECT_EQ(size_of(lights.env_map_buffer()), 100u);
    EXPECT_EQ(lights.update_buffer(), nullptr);

    LightEntity* point = mAlloc->make_new<LightEntity>();
    point->asset.type = ELightType::Point;
    point->asset.data.point.position = float3(1, 2, 3);
    mInstance->add_light(point);
    lights.build(*mInstance, textures);
    lights.upload(mCmd);
    EXPECT_EQ(size_of(lights.update_buffer()), 776u);
    EXPECT_EQ(size_of(lights.light_buffer()), 64u);  // one record already fits
    {
        SceneLights fresh(mAlloc);  // a first upload with one light and no map: room for more
        fresh.init(device());
        fresh.build(*mInstance, textures);
        fresh.upload(mCmd);
        EXPECT_EQ(size_of(fresh.update_buffer()), 776u);
        EXPECT_EQ(size_of(fresh.light_buffer()), 576u);
        EXPECT_EQ(size_of(fresh.env_map_buffer()), 200u);
        run();
        fresh.shutdown();
    }

    EnvMapEntity* sky = mAlloc->make_new<EnvMapEntity>();
    sky->asset.rotation = 180.0f;
    sky->asset.tint = float3(1.0f, 0.5f, 0.0f);
    sky->asset.parallax = EEnvMapParallax::Box;
    sky->asset.parallax_box_extent = float3(2, 3, 4);
    mInstance->add_env_map(sky);
    EnvMapEntity* plain = mAlloc->make_new<EnvMapEntity>();
    plain->asset.parallax_box_extent = float3(9, 9, 9);  // not a box: not written
    mInstance->add_env_map(plain);
    lights.build(*mInstance, textures);
    lights.upload(mCmd);
    const std::vector<GpuEnvMap> maps = read<GpuEnvMap>(lights.env_map_buffer(), 2);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&maps[0]);
    EXPECT_EQ(bytes[2] | (bytes[3] << 8), 0x4248);
    EXPECT_EQ(bytes[4], 255);
    EXPECT_EQ(bytes[5], 127);
    EXPECT_EQ(bytes[7], 1);
    EXPECT_EQ(gpu_env_map::get_parallax_box_extent(maps[0]).z, 4.0f);
    EXPECT_EQ(gpu_env_map::get_parallax_box_extent(maps[1]).x, 0.0f);
    EXPECT_EQ(maps[1].radianceTexture, kGpuSlotNone);
    EXPECT_EQ(maps[1].cdfSlot, kGpuSlotNone);
    const std::vector<GpuLight> gpuLights = read<GpuLight>(lights.light_buffer(), 1);
    EXPECT_EQ(gpuLights[0].position.z, 3.0f);
    lights.shutdown();
}

TEST_F(SceneMembersTest, SlotsAreDenseInOrderOfFirstRegistration) {
    TextureManager textures(mAlloc);
    textures.init(device());
    const AssetRef a = mAssets->texture("a.png", 4, 4, 0xFFFFFFFFu);
    const AssetRef b = mAssets->texture("b.png", 8, 2, 0xFF00FF00u);
    EXPECT_EQ(textures.add_texture(a), 0u);
    EXPECT_EQ(textures.add_texture(b), 1u);
    EXPECT_EQ(textures.add_texture(a), 0u);
    EXPECT_EQ(textures.add_texture(0), kGpuSlotNone);
    EXPECT_EQ(textures.add_lut(a), 0u);  // each kind counts on its own
    EXPECT_EQ(textures.add_sampler(mAssets->sampler("point_wrap")), 0u);
    EXPECT_EQ(textures.add_env_map(make_asset_ref("sky.hdr", EAssetType::IBL)), 0u);
    EXPECT_EQ(textures.add_env_map(make_asset_ref("sea.hdr", EAssetType::IBL)), 1u);
    EXPECT_EQ(textures.add_env_map(make_asset_ref("sky.hdr", EAssetType::IBL)), 0u);

    textures.load_all(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    EXPECT_EQ(textures.texture_count(), 2u);
    EXPECT_EQ(textures.lut_count(), 1u);
    EXPECT_EQ(textures.sampler_count(), 1u);
    EXPECT_EQ(size_of(textures.env_cdf_buffer()), 2u * 34960u);
    uint32_t w = 0, h = 0, d = 0;
    backend::get_texture_size(textures.textures_2d()[1], &w, &h, &d);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 2u);
    textures.clear();
    EXPECT_EQ(textures.add_texture(b), 0u);  // a new scene numbers from 0 again
    textures.release();
    EXPECT_EQ(textures.texture_count(), 0u);
}

}  // namespace
}  // namespace qel::test
