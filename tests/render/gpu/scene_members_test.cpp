// The GPU scene's members on the device: camera buffers with the main camera
// after the scene cameras, light and environment-map buffers that only grow,
// and bindless slots with their distribution buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "core/math/half.h"
#include "core/math/quaternion.h"
#include "core/string_cache.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_types.h"
#include "processing/gaussian_splat.h"
#include "processing/ibl_asset.h"
#include "render/scene/rendering_scene.h"
#include "processing/voxel_octree.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/gpu_env_map.h"
#include "render/scene/scene_lights.h"
#include "render/scene/scene_splats.h"
#include "render/scene/texture_manager.h"
#include "render_program_test.h"
#include "scene_fixture.h"

namespace qel::test {
namespace {

// Fixture for the scene-member tests. Each test gets its own string cache, asset database, test
// assets and scene instance on top of the render-program device setup. Teardown deletes them in
// the reverse order of creation.
class SceneMembersTest : public RenderProgramTest {
protected:
    void SetUp() override {
        RenderProgramTest::SetUp();
        // The string cache is created before the asset database, and TearDown destroys the
        // database first, so the database never outlives the cache.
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
    // Treats a buffer that was never created as size 0, so a size check on a missing buffer fails
    // cleanly instead of dereferencing null.
    uint64_t size_of(GraphicsBuffer* b) { return b ? b->size : 0; }

    TestAssets* mAssets = nullptr;
    SceneInstance* mInstance = nullptr;
    Allocator* mAlloc = memory_globals::system_allocator();
};

// Checks that the scene's cameras come first in the camera buffer and the main camera takes the
// last record, both before and after scene cameras exist.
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

    // The two scene cameras get widths 100 and 101, so their order in the uploaded buffer can be
    // told apart.
    for (uint32_t i = 0; i < 2; ++i) {
        CameraEntity* c = mAlloc->make_new<CameraEntity>();
        c->asset.resolution = {100 + i, 50};
        ASSERT_TRUE(mInstance->add_camera(c));
    }
    ASSERT_TRUE(cameras.update_from_scene(*mInstance, textures));
    // The main camera is given a width of 640 after update_from_scene. Both upload calls then run
    // so that record 2 carries that width.
    gpu_camera::set_resolution(cameras.get(kMainCamera), uint2{640, 480});
    cameras.upload(mCmd);
    cameras.upload_main_camera(mCmd);
    // Three records of 384 bytes each: two scene cameras followed by the main camera.
    EXPECT_EQ(size_of(cameras.buffer()), 3u * 384u);
    const std::vector<GpuCamera> records = read<GpuCamera>(cameras.buffer(), 3);
    EXPECT_EQ(gpu_camera::get_resolution(records[0]).x, 100u);
    EXPECT_EQ(gpu_camera::get_resolution(records[1]).x, 101u);
    EXPECT_EQ(gpu_camera::get_resolution(records[2]).x, 640u);  // the main camera is record n
    // A scene camera given no sampler of its own still gets sampler slot 0 through the texture
    // manager, while its lookup table stays unassigned.
    EXPECT_EQ(records[0].samplerSlot, 0u);
    EXPECT_EQ(records[0].lutSlot, kGpuSlotNone);

    // get indexes only the two scene cameras, so index 2 is past the end and trips the size
    // assertion instead of returning the main camera.
    cameras.get(2);
    EXPECT_TRUE(log().has("Assertion failed: i < mSize"));
    // clear releases the camera buffer, so buffer() is null again.
    cameras.clear();
    EXPECT_EQ(cameras.buffer(), nullptr);
}

// Checks the light, update and environment-map buffers. It covers their sizes as lights and maps
// are added, and the contents of the uploaded records.
TEST_F(SceneMembersTest, LightBuffersGrowWithSlack) {
    SceneLights lights(mAlloc);
    TextureManager textures(mAlloc);
    lights.init(device());
    // Building from a scene with no lights or maps still creates the light and env-map buffers at
    // their checked sizes, but no update buffer.
    ASSERT_TRUE(lights.build(*mInstance, textures));
    lights.upload(mCmd);
    EXPECT_EQ(size_of(lights.light_buffer()), 64u);
    EXPECT_EQ(size_of(lights.env_map_buffer()), 100u);
    EXPECT_EQ(lights.update_buffer(), nullptr);

    LightEntity* point = mAlloc->make_new<LightEntity>();
    point->asset.type = ELightType::Point;
    point->asset.data.point.position = float3(1, 2, 3);
    ASSERT_TRUE(mInstance->add_light(point));
    ASSERT_TRUE(lights.build(*mInstance, textures));
    lights.upload(mCmd);
    // Adding one point light makes an update buffer appear. The light buffer keeps its 64 bytes
    // because it only grows and the single record already fits.
    EXPECT_EQ(size_of(lights.update_buffer()), 776u);
    EXPECT_EQ(size_of(lights.light_buffer()), 64u);  // one record already fits
    {
        // A fresh SceneLights whose first upload already sees one light sizes its light and
        // env-map buffers larger (576 and 200 bytes) than the build above did.
        SceneLights fresh(mAlloc);  // a first upload with one light and no map: room for more
        fresh.init(device());
        ASSERT_TRUE(fresh.build(*mInstance, textures));
        fresh.upload(mCmd);
        EXPECT_EQ(size_of(fresh.update_buffer()), 776u);
        EXPECT_EQ(size_of(fresh.light_buffer()), 576u);
        EXPECT_EQ(size_of(fresh.env_map_buffer()), 200u);
        run();
        fresh.shutdown();
    }

    EnvMapEntity* sky = mAlloc->make_new<EnvMapEntity>();
    // The tint 1.0 and 0.5 in red and green show up below as bytes 255 and 127 of the first map's
    // record.
    sky->asset.rotation = 180.0f;
    sky->asset.tint = float3(1.0f, 0.5f, 0.0f);
    sky->asset.parallax = EEnvMapParallax::Box;
    sky->asset.parallax_box_extent = float3(2, 3, 4);
    ASSERT_TRUE(mInstance->add_env_map(sky));
    EnvMapEntity* plain = mAlloc->make_new<EnvMapEntity>();
    // The extent is set but the parallax stays at its default, which is not Box, so the uploaded
    // extent reads 0.
    plain->asset.parallax_box_extent = float3(9, 9, 9);  // not a box: not written
    ASSERT_TRUE(mInstance->add_env_map(plain));
    ASSERT_TRUE(lights.build(*mInstance, textures));
    lights.upload(mCmd);
    const std::vector<GpuEnvMap> maps = read<GpuEnvMap>(lights.env_map_buffer(), 2);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&maps[0]);
    EXPECT_EQ(bytes[2] | (bytes[3] << 8), 0x4248);
    EXPECT_EQ(bytes[4], 255);
    EXPECT_EQ(bytes[5], 127);
    // Byte 7 of the first record is 1 for the map whose parallax is Box.
    EXPECT_EQ(bytes[7], 1);
    EXPECT_EQ(gpu_env_map::get_parallax_box_extent(maps[0]).z, 4.0f);
    EXPECT_EQ(gpu_env_map::get_parallax_box_extent(maps[1]).x, 0.0f);
    // The plain map names no texture, so its radiance and distribution-table slots stay
    // unassigned.
    EXPECT_EQ(maps[1].radianceTexture, kGpuSlotNone);
    EXPECT_EQ(maps[1].cdfSlot, kGpuSlotNone);
    const std::vector<GpuLight> gpuLights = read<GpuLight>(lights.light_buffer(), 1);
    EXPECT_EQ(gpuLights[0].position.z, 3.0f);
    lights.shutdown();
}

// Checks that each kind of slot (texture, lookup table, sampler, environment map) numbers from 0
// in the order assets are first added. A repeated asset gets its earlier slot back.
TEST_F(SceneMembersTest, SlotsAreDenseInOrderOfFirstRegistration) {
    TextureManager textures(mAlloc);
    textures.init(device());
    const AssetRef a = mAssets->texture("a.png", 4, 4, 0xFFFFFFFFu);
    const AssetRef b = mAssets->texture("b.png", 8, 2, 0xFF00FF00u);
    EXPECT_EQ(textures.add_texture(a), 0u);
    EXPECT_EQ(textures.add_texture(b), 1u);
    EXPECT_EQ(textures.add_texture(a), 0u);
    // A null asset reference takes no slot and returns kGpuSlotNone.
    EXPECT_EQ(textures.add_texture(0), kGpuSlotNone);
    EXPECT_EQ(textures.add_lut(a), 0u);  // each kind counts on its own
    EXPECT_EQ(textures.add_sampler(mAssets->sampler("point_wrap")), 0u);
    EXPECT_EQ(textures.add_env_map(make_asset_ref("sky.hdr", EAssetType::IBL)), 0u);
    EXPECT_EQ(textures.add_env_map(make_asset_ref("sea.hdr", EAssetType::IBL)), 1u);
    // Adding sky.hdr again returns its first slot, 0, so only two env-map slots exist.
    EXPECT_EQ(textures.add_env_map(make_asset_ref("sky.hdr", EAssetType::IBL)), 0u);

    textures.load_all(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    EXPECT_EQ(textures.texture_count(), 2u);
    EXPECT_EQ(textures.lut_count(), 1u);
    EXPECT_EQ(textures.sampler_count(), 1u);
    // The distribution buffer holds one fixed-size table per env-map slot, and two slots were
    // registered.
    EXPECT_EQ(size_of(textures.env_cdf_buffer()), 2u * 34960u);
    uint32_t w = 0, h = 0, d = 0;
    // Slot 1 is b.png, so the loaded image keeps its 8 by 2 size.
    backend::get_texture_size(textures.textures_2d()[1], &w, &h, &d);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 2u);
    textures.clear();
    // After clear, the first texture added, b.png, takes slot 0 even though it held slot 1 before.
    EXPECT_EQ(textures.add_texture(b), 0u);  // a new scene numbers from 0 again
    textures.release();
    EXPECT_EQ(textures.texture_count(), 0u);
}

// A staging write whose mapping fails refuses the scene's textures with a line
// naming what could not be written; the same manager loads them afterwards.
TEST_F(SceneMembersTest, AFailedMappingRefusesTheUploadAndALaterOneLoads) {
    // Both textures use 32-bit texels. The 4 by 4 square is 4 * 4 * 4 = 64 bytes, the figure named
    // in the expected log line.
    const AssetRef square = mAssets->texture("square.png", 4, 4, 0xFF00FF00u);
    const AssetRef flat = mAssets->texture("flat.png", 8, 2, 0xFF00FF00u);
    struct Case {
        const char* line;
        // The flat 8 by 2 texture cannot become a cube, so add_cube gives it a placeholder. That
        // placeholder's bytes then meet the failing map call.
        bool cube;  // a cube from a flat texture gets the placeholder
    };
    for (const Case& c : {Case{"The device could not take the 64 bytes of the texture square.png.", false},
                          Case{"The device could not take a placeholder texture's bytes.", true}}) {
        SCOPED_TRACE(c.line);
        TextureManager textures(mAlloc);
        textures.init(device());
        EXPECT_EQ(c.cube ? textures.add_cube(flat) : textures.add_texture(square), 0u);
        log().clear();
        // Arms the map-memory call to fail. The call with 0 below disarms it before the second
        // load_all, which must then succeed with the same manager.
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 1);
        EXPECT_FALSE(textures.load_all(queue(), mCmd));
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
        EXPECT_TRUE(log().contains(c.line));
        backend::reset_command_buffer(mCmd);
        // The retry loads into the same slot 0 that the failed attempt left empty, so a non-null
        // image is expected there.
        EXPECT_TRUE(textures.load_all(queue(), mCmd));
        backend::reset_command_buffer(mCmd);
        EXPECT_NE(c.cube ? textures.cubes()[0] : textures.textures_2d()[0], nullptr);
        textures.release();
    }
}

// Image-based lighting: two maps sharing one IBL take the same slots, the
// IBL's coefficients travel inline, its distribution table lands at its slot
// of "_EnvMapCDFBuffer", and a map whose IBL never loaded takes nothing.
TEST_F(SceneMembersTest, EnvironmentMapsCarryTheirIblSlotsAndTables) {
    // Builds an IBL asset in memory, with a recognisable pattern in its distribution table and
    // spherical-harmonic coefficients. It is registered under sky.hdr so the env maps can
    // reference it.
    IBLAsset ibl(mAlloc);
    ibl.radiance = mAssets->texture("ibl_rad:sky", 4, 4, 0xFF204080u);
    ibl.prefiltered = mAssets->texture("ibl_pre:sky", 4, 4, 0xFF102040u);
    // Only the low byte, 2, of 0x102 is expected back from the uploaded records.
    ibl.cdfMipLevel = 0x102;  // the low byte is stored
    ASSERT_TRUE(ibl.cdf.resize(kEnvMapCdfBytes));
    for (uint32_t i = 0; i < kEnvMapCdfBytes; ++i) ibl.cdf[i] = uint8_t(i * 7 + 3);
    ASSERT_TRUE(ibl.shCoefficients.resize(gpu_env_map::kShBytes));
    for (uint32_t i = 0; i < gpu_env_map::kShBytes; ++i) ibl.shCoefficients[i] = uint8_t(200 - i);
    AssetParams params;
    params.size = sizeof(IBLAsset);
    params.data = &ibl;
    AssetDB& db = TestAssets::db();
    const AssetRef sky = db.acquire("sky.hdr", EAssetType::IBL, kNoAssetVariant, params, 0, true);
    // missing.hdr is never acquired, so loading it fails and its map gets no slots.
    const AssetRef missing = make_asset_ref("missing.hdr", EAssetType::IBL);

    const AssetRef other = mAssets->texture("material.png", 2, 2, 0xFFFFFFFFu);
    RenderingScene scene(mAlloc);
    scene.init(device());
    TextureManager& textures = scene.textures();
    // material.png takes texture slot 0, so the IBL's radiance and prefiltered textures land at
    // slots 1 and 2.
    EXPECT_EQ(textures.add_texture(other), 0u);  // the IBL's textures come after
    // Maps 0 and 3 share the sky IBL, map 1 has a null texture and map 2 names the missing IBL.
    for (AssetRef texture : {sky, AssetRef(0), missing, sky}) {
        EnvMapEntity* map = mAlloc->make_new<EnvMapEntity>();
        map->asset.texture = texture;
        ASSERT_TRUE(mInstance->add_env_map(map));
    }
    SceneLights& lights = scene.lights();
    ASSERT_TRUE(lights.build(*mInstance, textures));
    lights.upload(mCmd);
    run();
    textures.load_all(queue(), mCmd);
    backend::reset_command_buffer(mCmd);

    const std::vector<GpuEnvMap> maps = read<GpuEnvMap>(lights.env_map_buffer(), 4);
    // Both sky maps carry identical slots and the same coefficient bytes, which shows the shared
    // IBL was registered once.
    for (uint32_t i : {0u, 3u}) {
        EXPECT_EQ(maps[i].radianceTexture, 1u);
        EXPECT_EQ(maps[i].prefilteredTexture, 2u);
        EXPECT_EQ(maps[i].cdfSlot, 0u);
        EXPECT_EQ(maps[i].samplerSlot, 1u);  // after the scene's "default_sampler"
        EXPECT_EQ(gpu_env_map::get_cdf_mip_level(maps[i]), 2u);
        uint8_t sh[gpu_env_map::kShBytes];
        gpu_env_map::get_sh(maps[i], sh);
        EXPECT_EQ(std::memcmp(sh, ibl.shCoefficients.data(), sizeof(sh)), 0);
    }
    for (uint32_t i : {1u, 2u}) {
        EXPECT_EQ(maps[i].radianceTexture, kGpuSlotNone);
        EXPECT_EQ(maps[i].cdfSlot, kGpuSlotNone);
        EXPECT_EQ(maps[i].samplerSlot, kGpuSlotNone);
        EXPECT_EQ(gpu_env_map::get_cdf_mip_level(maps[i]), 0u);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&maps[i]);
        // For the maps without an IBL, bytes 44 to 99 of each record stay zero.
        for (uint32_t b = 44; b < 100; ++b) ASSERT_EQ(bytes[b], 0u) << b;
    }
    EXPECT_TRUE(log().contains("Failed to load asset: missing.hdr"));
    // Only the sky IBL took an env-map slot. Three textures exist: the material plus the IBL's
    // two, with no copies for map 3.
    EXPECT_EQ(textures.env_map_count(), 1u);
    EXPECT_EQ(textures.texture_count(), 3u);

    // The table on the device is the IBL's, byte for byte.
    ASSERT_EQ(size_of(textures.env_cdf_buffer()), uint64_t(kEnvMapCdfBytes));
    const std::vector<uint8_t> table = read<uint8_t>(textures.env_cdf_buffer(), kEnvMapCdfBytes);
    EXPECT_EQ(std::memcmp(table.data(), ibl.cdf.data(), kEnvMapCdfBytes), 0);
    // The IBL's textures were made on the device with their data.
    uint32_t w = 0, h = 0, d = 0;
    // Texture slot 2 is the IBL's 4-wide prefiltered texture.
    backend::get_texture_size(textures.textures_2d()[2], &w, &h, &d);
    EXPECT_EQ(w, 4u);
    scene.shutdown();
    // The IBL was acquired with the database directly, so the test releases it after the scene
    // shuts down.
    db.release(sky, true);
}

// A distribution table of the wrong size is reported; the map's slot reads zeros.
TEST_F(SceneMembersTest, MisSizedDistributionTableIsReported) {
    // A 100-byte table is not the expected kEnvMapCdfBytes, so the manager reports it and uploads
    // nothing into slot 0.
    IBLAsset ibl(mAlloc);
    ASSERT_TRUE(ibl.cdf.resize(100));
    for (uint8_t& b : ibl.cdf) b = 0xAB;
    AssetParams params;
    params.size = sizeof(IBLAsset);
    params.data = &ibl;
    const AssetRef sea = TestAssets::db().acquire("sea.hdr", EAssetType::IBL, kNoAssetVariant, params, 0, true);
    TextureManager textures(mAlloc);
    textures.init(device());
    EXPECT_EQ(textures.add_env_map(sea), 0u);
    textures.load_all(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    EXPECT_TRUE(log().contains("Texture Manager: The CDF has the wrong size."));
    const std::vector<uint8_t> table = read<uint8_t>(textures.env_cdf_buffer(), kEnvMapCdfBytes);
    // Every byte of the slot stays zero; none of the 0xAB filler reaches the device.
    for (uint32_t i = 0; i < kEnvMapCdfBytes; ++i) ASSERT_EQ(table[i], 0u) << i;
    textures.release();
    TestAssets::db().release(sea, true);
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// Gaussian fields load when their data came with the acquisition, fail otherwise.
EAssetResult field_step(const char*, AssetRecord* record, uint32_t, uint32_t) {
    // The step fails any record acquired without data, which is how broken.ply below ends up
    // unloaded.
    return record->params.data ? EAssetResult::Success : EAssetResult::InvalidData;
}

// Checks that splats from each Gaussian-field entity are moved into world space. It also checks
// that each splat is tagged with its entity's chunk index and that a black tint rewrites the
// constant colour term.
TEST_F(SceneMembersTest, SplatsMoveIntoTheWorldAndKeepTheirLightField) {
    AssetDB& db = *Singleton<AssetDB>::get();
    // Creates a loader entry for Gaussian fields so the registered test step runs on each
    // acquisition.
    db.loader_entry(EAssetType::GaussianField);  // a kind with an entry runs its steps
    db.register_asset_step(EAssetType::GaussianField, "test_field", field_step);
    GaussianField big(mAlloc), small(mAlloc);
    ASSERT_TRUE(big.splats.resize(100));
    ASSERT_TRUE(small.splats.resize(50));
    big.splats[0].position = float3(1, 0, 0);
    big.splats[0].sh[0] = half3{float_to_half(0.5f), float_to_half(0.5f), float_to_half(0.5f)};
    auto field = [&](const char* uri, GaussianField* data) {
        AssetParams p;
        p.size = sizeof(GaussianField);
        p.data = data;
        return db.acquire(uri, EAssetType::GaussianField, kNoAssetVariant, p, 0, true);
    };
    const AssetRef bigRef = field("big.ply", &big);
    const AssetRef smallRef = field("small.spz", &small);
    const AssetRef brokenRef = field("broken.ply", nullptr);
    auto add = [&](AssetRef uri, ELightFieldType type) {
        LightFieldEntity* e = mAlloc->make_new<LightFieldEntity>();
        e->asset.uri = uri;
        e->asset.type = type;
        EXPECT_TRUE(mInstance->add_light_field(e));
        return e;
    };
    LightFieldEntity* first = add(bigRef, ELightFieldType::GaussianField);
    first->asset.scale = float3(2, 2, 2);
    first->asset.rotation = quaternion_from_axis_angle(float3(0, 1, 0), 1.5707964f);
    first->asset.position = float3(0, 0, 5);
    // The sparse grid entity and the broken field take chunk indices 1 and 2 but add no splats, so
    // the small field's chunk is 3.
    add(make_asset_ref("grid.bin", EAssetType::SparseGrid), ELightFieldType::SparseGrid);
    add(brokenRef, ELightFieldType::GaussianField);
    add(smallRef, ELightFieldType::GaussianField)->asset.tint = float3(0, 0, 0);

    SceneSplats splats(mAlloc);
    splats.init(device());
    splats.gather(*mInstance);
    // 100 splats from big plus 50 from small. There is one chunk for each of the four light-field
    // entities, including the two without splats.
    EXPECT_EQ(splats.splat_count(), 150u);
    EXPECT_EQ(splats.chunk_count(), 4u);
    EXPECT_TRUE(log().has("Failed to load uri: broken.ply"));
    EXPECT_TRUE(log().has("Failed to load texture: broken.ply"));
    splats.upload(mCmd);
    const std::vector<GpuSplat> gpu = read<GpuSplat>(splats.splat_buffer(), 150);
    // The first splat (1, 0, 0) is scaled to (2, 0, 0). The quarter turn about y moves it to (0,
    // 0, -2), and the offset (0, 0, 5) leaves it at (0, 0, 3).
    EXPECT_NEAR(gpu[0].position.x, 0.0f, 1e-5f);
    EXPECT_NEAR(gpu[0].position.z, 3.0f, 1e-5f);
    EXPECT_EQ(gpu[0].chunk, 0u);
    EXPECT_EQ(gpu[99].chunk, 0u);
    EXPECT_EQ(gpu[100].chunk, 3u);
    EXPECT_EQ(gpu[149].chunk, 3u);
    // A black tint: the constant term becomes -sqrt(pi).
    EXPECT_NEAR(half_to_float(static_cast<uint16_t>(gpu[100].sh[0] & 0xFFFF)), -1.7724538f, 2e-3f);
    const std::vector<GpuSplatChunk> chunks = read<GpuSplatChunk>(splats.chunk_buffer(), 4);
    // The chunk's scale-and-rotation matrix applies the same scale of 2 and quarter turn, which
    // gives -2 at this entry.
    EXPECT_NEAR(chunks[0].scaleRotation.m[0][2], -2.0f, 1e-5f);
    EXPECT_EQ(chunks[0].scale.y, 2.0f);
    const GpuSplatChunk zero{};
    EXPECT_EQ(std::memcmp(&chunks[1], &zero, sizeof(zero)), 0);  // the sparse grid's stays zero
    splats.release();

    SceneInstance empty(mAlloc);
    // An empty scene yields no splats, yet both buffers remain allocated at the sizes checked
    // below.
    splats.gather(empty);
    EXPECT_EQ(splats.splat_count(), 0u);
    EXPECT_EQ(size_of(splats.splat_buffer()), 144u);
    EXPECT_EQ(size_of(splats.chunk_buffer()), 84u);
    run();
    splats.release();
    for (AssetRef r : {bigRef, smallRef, brokenRef}) db.release(r, true);
}

// Checks that the first sparse-grid entity becomes the scene's voxel light field, with its
// placement, value range and tint in the properties. It also checks that its nodes and voxels are
// uploaded as given.
TEST_F(SceneMembersTest, FirstSparseGridIsTheLightField) {
    AssetDB& db = *Singleton<AssetDB>::get();
    VoxelOctree octree(mAlloc);
    ASSERT_TRUE(octree.nodes.resize(3));
    octree.nodes[2].data = 77;
    ASSERT_TRUE(octree.voxels.resize(2));
    octree.voxels[1].set_corner(7, 9);
    octree.valueMin = 1.0f;
    octree.valueMax = 256.0f;
    octree.rootSize = 4.0f;
    octree.center = float3(1, 1, 1);
    octree.gridParameter = 12;
    AssetParams p;
    p.size = sizeof(VoxelOctree);
    p.data = &octree;
    const AssetRef grid = db.acquire("grid.bin", EAssetType::SparseGrid, kNoAssetVariant, p, 0, true);
    for (uint32_t i = 0; i < 2; ++i) {
        LightFieldEntity* e = mAlloc->make_new<LightFieldEntity>();
        // Only the first entity references the acquired grid. The second names other.bin, which is
        // never acquired, and is not expected to affect the result.
        e->asset.uri = i == 0 ? grid : make_asset_ref("other.bin", EAssetType::SparseGrid);
        e->asset.type = ELightFieldType::SparseGrid;
        e->asset.position = float3(3, 3, 3);
        e->asset.tint = float3(0.5f, 1, 1);
        ASSERT_TRUE(mInstance->add_light_field(e));
    }
    SceneLightField field(mAlloc);
    field.init(device());
    field.gather(*mInstance);
    ASSERT_TRUE(field.present());
    const GpuVoxelLightFieldProperties& props = field.properties();
    EXPECT_EQ(props.maxDepth, 16u);
    // With values from 1 to 256 the expected scale and offset are both 1.
    EXPECT_EQ(props.valueScale, 1.0f);
    EXPECT_EQ(props.valueOffset, 1.0f);
    EXPECT_EQ(props.gridParameter, 12u);
    // The field-to-world scale equals the octree's root size of 4.
    EXPECT_EQ(props.fieldToWorld.m[0][0], 4.0f);
    // The root cube's centre keeps its grid coordinates under the placement:
    // position (3, 3, 3) + centre (1, 1, 1).
    EXPECT_EQ(props.fieldToWorld.m[3][0], 4.0f);
    // The inverse maps world x = 4 back to 0 at scale 4, so its translation is -4 / 4 = -1.
    EXPECT_EQ(props.worldToField.m[3][0], -1.0f);
    EXPECT_EQ(props.tint.x, 0.5f);
    field.upload(mCmd);
    const std::vector<VoxelOctreeNode> nodes = read<VoxelOctreeNode>(field.node_buffer(), 3);
    EXPECT_EQ(nodes[2].data, 77u);
    const std::vector<VoxelData> voxels = read<VoxelData>(field.voxel_buffer(), 2);
    EXPECT_EQ(voxels[1].corner(7), 9);

    SceneInstance none(mAlloc);
    // Gathering a scene with no light field clears the field and drops its node buffer.
    field.gather(none);
    EXPECT_FALSE(field.present());
    EXPECT_EQ(field.node_buffer(), nullptr);
    db.release(grid, true);
}

}  // namespace
}  // namespace qel::test
