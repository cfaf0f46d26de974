// The GPU scene over the real asset kinds: a camera profile file with its
// lookup table and lens-distortion table, materials and samplers by name.
// The tables reach the camera record's slots and the device; the file-backed
// table drops its CPU copy after the upload and loads again, the generated
// distortion table keeps its copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "asset_db/asset_db.h"
#include "asset_db/material_loader.h"
#include "core/string_cache.h"
#include "processing/lut_loader.h"
#include "processing/meshlet_packing.h"
#include "processing/primitives.h"
#include "processing/sampler_loader.h"
#include "processing/texture_asset.h"
#include "processing/texture_loader.h"
#include "render/camera_profile_loader.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_instance.h"
#include "render_program_test.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

class LoadedAssetsTest : public RenderProgramTest {
protected:
    void SetUp() override {
        RenderProgramTest::SetUp();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        AssetDB& db = *Singleton<AssetDB>::get();
        register_texture_loader(db);
        register_lut_loader(db);
        register_sampler_loader(db);
        register_material_loader(db);
        register_camera_profile_loader(db);
    }
    void TearDown() override {
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        RenderProgramTest::TearDown();
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // "lens.json": a lens with radial distortion, graded through `lut`.
    void write_profile(const std::string& lut) {
        write(dir.file("lens.json"),
              "{\"version\": 1, \"lens\": {\"focal_length\": 20.784609, \"distortion\": {\"k1\": -0.1}}, "
              "\"sensor\": {\"height\": 24.0}, \"color_management\": {\"tone_mapper\": \"lut\", \"lut_uri\": \"" +
                  lut + "\"}}");
    }
    // The profile as a 640 x 360 camera acquires it.
    std::string profile_uri() const { return dir.file("lens.json") + ":1.7778"; }
    AssetRef acquire_profile() {
        const float aspect = 640.0f / 360.0f;
        uint32_t aspectBits;
        std::memcpy(&aspectBits, &aspect, 4);
        return Singleton<AssetDB>::get()->acquire(profile_uri().c_str(), EAssetType::CameraProfile, kNoAssetVariant,
                                                  AssetParams{}, aspectBits, true);
    }
    // Cameras of 640 x 360, one per profile (0: none), then the scene built and uploaded.
    void upload(RenderingScene& scene, SceneInstance& instance, std::initializer_list<AssetRef> profiles) {
        for (AssetRef p : profiles) {
            CameraEntity* c = instance.allocator->make_new<CameraEntity>();
            c->asset.resolution = {640, 360};
            c->asset.cameraProfileURI = p;
            ASSERT_TRUE(instance.add_camera(c));
        }
        scene.init(device());
        scene.clear();
        scene.build(instance);
        scene.upload(queue(), mCmd);
        backend::reset_command_buffer(mCmd);
    }

    TempDir dir{"qel_gpu_scene"};
};

TEST_F(LoadedAssetsTest, CameraProfileTablesReachTheDevice) {
    ASSERT_TRUE(dir.made());
    write(dir.file("grade.cube"), "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    write_profile("grade.cube");
    AssetDB& db = *Singleton<AssetDB>::get();
    const AssetRef profile = acquire_profile();
    ASSERT_EQ(db.find_record(profile)->status, EAssetStatus::Ready);
    const auto* profileData = static_cast<const CameraProfileAsset*>(db.try_get_data(profile)->data);
    const AssetRef lut = profileData->colorManagement.lutURI;
    const AssetRef table = profileData->lens.distortion.distortionLUT;
    ASSERT_NE(lut, 0u);
    ASSERT_NE(table, 0u);

    MeshAsset box(memory_globals::system_allocator());
    generate_box_mesh(&box, 1.0f);
    ASSERT_TRUE(pack_mesh_meshlets(box));
    AssetParams meshParams;
    meshParams.size = sizeof(MeshAsset);
    meshParams.data = &box;
    const AssetRef boxRef = db.acquire("box", EAssetType::Mesh, kNoAssetVariant, meshParams, 0, true);

    Allocator* a = memory_globals::system_allocator();
    SceneInstance instance(a);
    MeshInstanceEntity* e = a->make_new<MeshInstanceEntity>();
    e->mesh = boxRef;
    ASSERT_TRUE(instance.add_mesh_instance(e));
    RenderingScene scene(a);
    upload(scene, instance, {AssetRef(0), profile});

    const GpuCamera& plain = scene.cameras().get(0);
    const GpuCamera& physical = scene.cameras().get(1);
    EXPECT_EQ(plain.lutSlot, kGpuSlotNone);
    EXPECT_EQ(plain.distortionLutSlot, kGpuSlotNone);
    EXPECT_EQ(physical.lutSlot, 0u);
    EXPECT_EQ(physical.distortionLutSlot, 0u);
    EXPECT_EQ(physical.samplerSlot, plain.samplerSlot);
    EXPECT_EQ(gpu_camera::get_tone_mapper(physical), 4u);
    EXPECT_GT(gpu_camera::get_fov_y(physical), gpu_camera::get_fov_y(plain));
    ASSERT_EQ(scene.textures().lut_count(), 1u);
    ASSERT_EQ(scene.textures().texture_count(), 1u);
    uint32_t w = 0, h = 0, d = 0;
    backend::get_texture_size(scene.textures().luts()[0], &w, &h, &d);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(d, 2u);
    backend::get_texture_size(scene.textures().textures_2d()[0], &w, &h, &d);
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(scene.textures().sampler_count(), 2u);  // the cameras' and the box material's

    // The lookup table came from a file: unloaded now, and it loads again.
    EXPECT_NE(db.find_record(lut)->status, EAssetStatus::Ready);
    EXPECT_EQ(db.load(lut, 0).status, EAssetStatus::Ready);
    // The distortion table was made in memory: its only copy stays.
    EXPECT_EQ(db.find_record(table)->status, EAssetStatus::Ready);

    scene.shutdown();
    db.release(boxRef, true);
    db.release(box.materials[0], true);  // the box's "default" material
    db.release(profile, true);
}

// Tables of a profile that failed to load take no slots: the camera grades as
// if its profile named no lookup table and no distortion, instead of sampling
// the white placeholder of a slot that never got its table.
TEST_F(LoadedAssetsTest, FailedProfileTablesTakeNoSlots) {
    ASSERT_TRUE(dir.made());
    write_profile("missing.cube");
    AssetDB& db = *Singleton<AssetDB>::get();
    // The distortion table's name is held by a texture that failed to load.
    char name[64];
    std::snprintf(name, sizeof(name), "camera_disto_lut:%016llX",
                  static_cast<unsigned long long>(make_asset_ref(profile_uri().c_str(), EAssetType::CameraProfile)));
    const AssetRef taken = db.acquire(name, EAssetType::Texture, kNoAssetVariant, AssetParams{}, 0, true);
    ASSERT_EQ(db.find_record(taken)->status, EAssetStatus::Failed);
    const AssetRef profile = acquire_profile();
    ASSERT_EQ(db.find_record(profile)->status, EAssetStatus::Ready);
    const auto* profileData = static_cast<const CameraProfileAsset*>(db.try_get_data(profile)->data);
    ASSERT_EQ(db.find_record(profileData->colorManagement.lutURI)->status, EAssetStatus::Failed);
    ASSERT_EQ(profileData->lens.distortion.distortionLUT, taken);

    SceneInstance instance(memory_globals::system_allocator());
    RenderingScene scene(memory_globals::system_allocator());
    upload(scene, instance, {profile});

    const GpuCamera& camera = scene.cameras().get(0);
    EXPECT_EQ(gpu_camera::get_tone_mapper(camera), 4u);
    EXPECT_EQ(camera.lutSlot, kGpuSlotNone);
    EXPECT_EQ(camera.distortionLutSlot, kGpuSlotNone);
    EXPECT_EQ(scene.textures().lut_count(), 0u);
    EXPECT_EQ(scene.textures().texture_count(), 0u);

    scene.shutdown();
    db.release(profile, true);
    db.release(taken, true);
}

}  // namespace
}  // namespace qel::test
