// start_asset_system brings up the database with its kinds, and one scene file
// pulls in meshes of every format, sub-scenes, textures, camera profiles and
// splats in one call; the database's report shows the tree.
#include <iostream>

#include "asset_db/asset_cache.h"
#include "importer_test_env.h"
#include "processing/image_writer.h"
#include "render/asset_system.h"

namespace importer_test {
namespace {

// Each test gets its own engine scope, whose logging goes to a recorder that keeps info, warning
// and error lines, so the test can check both single messages and the database's report.
class AssetSystemTest : public ::testing::Test {
protected:
    void SetUp() override { mEngine.emplace(&log, qel::test::EngineScope::Strings::WithCache); }
    void TearDown() override { mEngine.reset(); }
    qel::test::RecordingLogger log{qel::LOG_INFO | qel::LOG_WARNING | qel::LOG_ERROR};
    qel::test::TempDir dir{"qel_asset_system"};

private:
    // The optional lets the scope be built in SetUp, after the logger exists, and ended in
    // TearDown.
    std::optional<qel::test::EngineScope> mEngine;
};

TEST_F(AssetSystemTest, OneSceneLoadsEveryKindOfReferenceInOneCall) {
    // A single facet, written both as a top-level mesh and as the robot's base mesh.
    const std::string stl = stl_bytes({{{0, 0, 1}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}});
    write_file(dir.file("assets/meshes/part.stl"), stl);
    // The material file refers to the texture relatively, so ../textures/paint.png resolves from
    // meshes/ to assets/textures.
    write_file(dir.file("assets/meshes/part.obj"), "mtllib part.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl painted\nf 1 2 3\n");
    write_file(dir.file("assets/meshes/part.mtl"), "newmtl painted\nKd 1 0 0\nmap_Kd ../textures/paint.png\n");
    // The test stops if the generator script exits non-zero; the argument 4 is passed to it
    // unchanged.
    ASSERT_EQ(std::system(("python3 " + std::string(QEL_SOURCE_DIR) + "/benchmarks/importers/make_gltf_grid.py 4 " +
                           dir.file("assets/meshes/grid.glb")).c_str()), 0);
    std::system(("cp " + assimp_model("glTF2/BoxTextured-glTF-Embedded/BoxTextured.gltf") + " " +
                 dir.file("assets/meshes/box.gltf")).c_str());
    write_file(dir.file("assets/robot/package.xml"), "<package><name>robot</name></package>");
    write_file(dir.file("assets/robot/meshes/base.stl"), stl);
    write_file(dir.file("assets/robot/urdf/robot.urdf"),
               R"(<robot name="robot"><link name="base"><visual><geometry><mesh filename="package://robot/meshes/base.stl"/>
                  </geometry></visual></link></robot>)");
    write_file(dir.file("assets/sub/room.json"),
               R"({"version": 1, "instance_array": [{"instance_type": "mesh", "uri": "../meshes/part.obj"}]})");
    write_file(dir.file("assets/textures/paint.png"), "");  // makes the folder
    // Only the first pixel is set and the remaining bytes are zero; the stride of 16 bytes is 4
    // pixels of 4 channels.
    const uint8_t paint[4 * 4 * 4] = {200, 40, 40, 255};
    ASSERT_TRUE(qel::write_png(dir.file("assets/textures/paint.png").c_str(), 4, 4, 4, paint, 16));
    write_file(dir.file("assets/cam.json"), "{}");
    // Two splats with 14 float properties each: position, three colour terms, opacity, three
    // scales and a four-part rotation.
    write_file(dir.file("assets/plant.ply"),
               "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
               "property float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\nproperty float opacity\n"
               "property float scale_0\nproperty float scale_1\nproperty float scale_2\nproperty float rot_0\n"
               "property float rot_1\nproperty float rot_2\nproperty float rot_3\nend_header\n"
               "0 0 0 0.5 0.5 0.5 1 -2 -2 -2 1 0 0 0\n1 0 0 0.1 0.2 0.3 0 -3 -3 -3 1 0 0 0\n");
    // Entry 4 is a primitive and has no uri, which is why the loops below skip it; every uri
    // resolves under asset_root_path.
    write_file(dir.file("scene.json"), R"({"version": 1, "asset_root_path": "assets", "instance_array": [
        {"instance_type": "mesh", "uri": "meshes/part.stl"},
        {"instance_type": "mesh", "uri": "meshes/part.obj"},
        {"instance_type": "mesh", "uri": "meshes/grid.glb"},
        {"instance_type": "mesh", "uri": "meshes/box.gltf"},
        {"instance_type": "primitive", "primitive_type": "box",
         "material_override": {"albedo_color": [1, 1, 1], "albedo_texture": "textures/paint.png", "sampler": "default_sampler"}},
        {"instance_type": "subscene", "uri": "robot/urdf/robot.urdf", "convert_axis": true},
        {"instance_type": "subscene", "uri": "sub/room.json"}],
      "camera_array": [{"resolution": [640, 480], "camera_profile": "cam.json"}],
      "light_field_array": [{"type": "gaussian_field", "uri": "plant.ply"}]})");

    // The database root is the resources directory, not the scene's directory, and the root_path
    // check below confirms it.
    qel::start_asset_system(qel::memory_globals::system_allocator(), dir.file("resources").c_str(), nullptr, nullptr);
    AssetDB* db = qel::Singleton<AssetDB>::get();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(log.has("AssetDB: Shader library not started."));
    EXPECT_FALSE(db->is_cache_enabled());
    EXPECT_NE(qel::Singleton<qel::AssetCache>::get(), nullptr);
    EXPECT_STREQ(db->root_path(), dir.file("resources").c_str());

    const AssetRef scene = db->acquire(dir.file("scene.json").c_str(), EAssetType::Scene, -1, {}, 0, true);
    EXPECT_EQ(db->find_record(scene)->status, EAssetStatus::Ready);
    const auto* data = static_cast<const qel::SceneAsset*>(db->find_record(scene)->params.data);
    ASSERT_NE(data, nullptr);
    // Entries 0 to 3 are the four mesh formats, each checked through its own record, not only
    // through the scene.
    for (uint32_t i : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(db->find_record(data->instanceArray[i].data.mesh.uri)->status, EAssetStatus::Ready) << i;
    }
    for (uint32_t i : {5u, 6u}) {
        EXPECT_EQ(db->find_record(data->instanceArray[i].data.subScene.uri)->status, EAssetStatus::Ready) << i;
    }
    log.clear();
    db->report();
    std::string tree;
    for (const auto& line : log.lines) tree += line.text + "\n";
    std::cout << tree;
    // The camera profile appears with its aspect ratio, 640 / 480 = 1.3333, taken from the
    // camera's resolution.
    for (const char* expected : {"scene [", "mesh [", "material [", "texture [", "sampler [", "camera_profile [",
                                 "gaussian_field [", "part.stl", "grid.glb", "box.gltf", "robot.urdf",
                                 "room.json", "paint.png", "cam.json:1.3333", "plant.ply"}) {
        EXPECT_NE(tree.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(tree.find("INVALID ASSET REF"), std::string::npos);
    // Every asset of every kind loaded: the texture, splats and profile too.
    EXPECT_EQ(tree.find("status = Failed"), std::string::npos);
    // The scene is released before shutdown, and shutdown must also remove the database singleton.
    db->release(scene, true);
    qel::shutdown_asset_system();
    EXPECT_FALSE(qel::Singleton<AssetDB>::exists());
}

}  // namespace
}  // namespace importer_test
