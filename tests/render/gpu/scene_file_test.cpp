// A scene file with every kind of content, loaded by the real asset system
// (primitives, glTF, OBJ, URDF, HDR environment map, camera profile with its
// lookup table, splat PLY) and built into the GPU scene on the device with the
// validation layer on. Every record on the device is compared with the value
// this test derives from the file's own numbers and the loaded source meshes;
// ray queries from a compute program hit the triangle they were aimed at, and
// follow an instance that moved or was animated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "asset_db/asset_db.h"
#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/transform.h"
#include "core/math/vector_math.h"
#include "core/string_cache.h"
#include "gpu/shader_library.h"
#include "gpu/vulkan/vk_types.h"
#include "processing/gaussian_splat.h"
#include "processing/ibl_asset.h"
#include "processing/mesh_asset.h"
#include "processing/texture_asset.h"
#include "render/asset_system.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/gpu_env_map.h"
#include "render/scene/gpu_light.h"
#include "render/scene/gpu_material.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_instance.h"
#include "scene_file_fixture.h"
#include "scene_trace.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

float4 raised(float4 origin, float dy) { return float4(origin.x, origin.y + dy, origin.z, origin.w); }

float4x4 trs(const float p[3], float s = 1.0f) {
    return float4x4_from_trs(float3(p[0], p[1], p[2]), quaternion(), float3(s, s, s));
}

class SceneFileTest : public SceneTraceTest {
protected:
    void SetUp() override {
        SceneTraceTest::SetUp();
        Allocator* a = memory_globals::system_allocator();
        Singleton<StringCache>::create(a);
        Singleton<ShaderLibrary>::create(a);
        Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
        start_asset_system(a, QEL_ASSETS_DIR, device(), nullptr);
    }
    void TearDown() override {
        if (mInstance) unload_scene_instance(mInstance);
        shutdown_asset_system();
        Singleton<ShaderLibrary>::destroy();
        Singleton<StringCache>::destroy();
        SceneTraceTest::TearDown();
    }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    template <typename T>
    static const T* data_of(AssetRef ref) {
        const AssetRecord* r = db().find_record(ref);
        return r->status == EAssetStatus::Ready ? static_cast<const T*>(r->params.data) : nullptr;
    }

    // Writes and loads the scene file; null when it does not load.
    SceneInstance* load() {
        EXPECT_TRUE(dir.made());
        const std::string path = write_scene_files(dir.path);
        EXPECT_FALSE(path.empty()) << "tools/setup.sh installs assimp-testmodels and example-robot-data";
        if (path.empty()) return nullptr;
        mInstance = load_scene_instance(path.c_str(), memory_globals::system_allocator());
        return mInstance;
    }
    template <typename T>
    std::vector<uint8_t> bytes(GraphicsBuffer* b, uint32_t count) {
        const std::vector<T> values = read<T>(b, count);
        const auto* p = reinterpret_cast<const uint8_t*>(values.data());
        return std::vector<uint8_t>(p, p + values.size() * sizeof(T));
    }

    TempDir dir{"qel_scene_file"};
    SceneInstance* mInstance = nullptr;
};

TEST_F(SceneFileTest, EveryRecordOnTheDeviceMatchesTheFileAndRaysHitWhatTheyAimAt) {
    Allocator* a = memory_globals::system_allocator();
    ASSERT_NE(load(), nullptr);
    SceneInstance& instance = *mInstance;
    // The robot's three links in place of its sub-scene, then five instances.
    ASSERT_EQ(instance.meshInstances.size(), SceneFileValues::kEntityCount);
    ASSERT_EQ(instance.lights.size(), 3u);
    ASSERT_EQ(instance.cameras.size(), 2u);
    ASSERT_EQ(instance.environmentMaps.size(), 1u);
    ASSERT_EQ(instance.lightFields.size(), 1u);
    ASSERT_EQ(instance.keyframes.frameCount, 3u);

    RenderingScene scene(a);
    scene.init(device());
    scene.clear();
    scene.build(instance);
    scene.upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    const uint32_t entityCount = SceneFileValues::kEntityCount;
    const uint32_t kModel = SceneFileValues::kModelEntity, kSphere = SceneFileValues::kSphereEntity;
    ASSERT_EQ(scene.entity_count(), entityCount);

    // --- Meshes: every entity's mesh loaded; placed in order of first use. ---
    const SceneAsset* sceneData = data_of<SceneAsset>(instance.sceneAsset);
    ASSERT_NE(sceneData, nullptr);
    const SceneAsset* robot = data_of<SceneAsset>(sceneData->instanceArray[0].data.subScene.uri);
    ASSERT_NE(robot, nullptr);
    ASSERT_EQ(robot->instanceArray.size(), 3u);
    const char* primitiveNames[3] = {"box", "sphere", "plane"};
    std::vector<const MeshAsset*> meshOf(entityCount);
    for (uint32_t j = 0; j < entityCount; ++j) {
        const AssetRef ref = instance.meshInstances[j]->mesh;
        if (j >= SceneFileValues::kBoxEntity && j <= SceneFileValues::kPlaneEntity) {
            EXPECT_EQ(ref, make_asset_ref(primitiveNames[j - 3], EAssetType::Primitive)) << j;
        }
        if (j < 3) {
            EXPECT_EQ(ref, robot->instanceArray[j].data.mesh.uri) << j;
        }
        meshOf[j] = data_of<MeshAsset>(ref);
        ASSERT_NE(meshOf[j], nullptr) << "entity " << j;
        ASSERT_EQ(meshOf[j]->indices.size() % kMeshletWordCount, 0u);
    }
    struct Placement {
        uint32_t firstBlock, blocks, firstMeshlet, meshlets;
    };
    std::map<const MeshAsset*, Placement> placed;
    std::vector<const MeshAsset*> placementOrder;
    uint32_t blocks = 0, meshlets = 0;
    for (const MeshAsset* m : meshOf) {
        if (placed.count(m)) continue;
        const Placement p{blocks, (m->vertices.size() + 127) / 128, meshlets, m->indices.size() / kMeshletWordCount};
        placed[m] = p;
        placementOrder.push_back(m);
        blocks += p.blocks;
        meshlets += p.meshlets;
    }
    ASSERT_EQ(scene.vertex_count(), blocks * 128);
    const std::vector<MeshVertex> vertices = read<MeshVertex>(scene.vertex_buffer(), blocks * 128);
    const std::vector<uint32_t> words = read<uint32_t>(scene.meshlet_buffer(), meshlets * kMeshletWordCount);
    const MeshVertex zero{};
    for (const MeshAsset* m : placementOrder) {
        const Placement& p = placed[m];
        const uint32_t base = p.firstBlock * 128;
        EXPECT_EQ(std::memcmp(&vertices[base], m->vertices.data(), m->vertices.size() * sizeof(MeshVertex)), 0);
        for (uint32_t v = base + m->vertices.size(); v < base + p.blocks * 128; ++v)
            ASSERT_EQ(std::memcmp(&vertices[v], &zero, sizeof(zero)), 0) << v;
        for (uint32_t w = 0; w < m->indices.size(); ++w)
            ASSERT_EQ(words[p.firstMeshlet * kMeshletWordCount + w], m->indices[w] + base) << w;
    }

    // --- Entities: transforms from the file's numbers; the robot's links
    // under the sub-scene's placement and scale. ---
    const float* positions[5] = {SceneFileValues::kBox, SceneFileValues::kSphere, SceneFileValues::kPlane,
                                 SceneFileValues::kModel, SceneFileValues::kObj};
    std::vector<float4x4> worlds(entityCount);
    for (uint32_t j = 0; j < 5; ++j) worlds[3 + j] = trs(positions[j]);
    const float4x4 robotPlacement = trs(SceneFileValues::kRobot, SceneFileValues::kRobotScale);
    for (uint32_t k = 0; k < 3; ++k) {
        const InstanceAsset& link = robot->instanceArray[k];
        // Row vectors: the link's own transform first, then the sub-scene's.
        worlds[k] = float4x4_multiply(float4x4_from_trs(link.position, link.rotation, link.scale), robotPlacement);
    }
    const std::vector<GpuEntity> entities = read<GpuEntity>(scene.entity_buffer(), entityCount);
    uint32_t firstInstance = 0;
    for (uint32_t j = 0; j < entityCount; ++j) {
        const Placement& p = placed[meshOf[j]];
        const AssetRef ref = instance.meshInstances[j]->mesh;
        GpuEntity e{};
        e.world = worlds[j];
        e.worldInverse = float4x4_inverse(worlds[j]);
        e.scale = j >= 3 ? float3(1, 1, 1) : float3(10, 10, 10) * robot->instanceArray[j].scale;
        e.mesh[0] = static_cast<uint32_t>(ref);
        e.mesh[1] = static_cast<uint32_t>(ref >> 32);
        e.meshletCount = p.meshlets;
        e.firstInstance = firstInstance;
        e.vertexBlockCount = p.blocks;
        e.firstVertexBlock = p.firstBlock;
        firstInstance += p.meshlets;
        if (j >= 3) {
            EXPECT_EQ(std::memcmp(&entities[j], &e, sizeof(GpuEntity)), 0) << "entity " << j;
            continue;
        }
        // Composed transforms round differently: compared by value.
        for (uint32_t r = 0; r < 4; ++r) {
            for (uint32_t c = 0; c < 4; ++c) {
                EXPECT_NEAR(entities[j].world.m[r][c], e.world.m[r][c], 1e-4f) << j << " " << r << c;
                EXPECT_NEAR(entities[j].worldInverse.m[r][c], e.worldInverse.m[r][c], 1e-3f) << j << " " << r << c;
            }
        }
        GpuEntity rest = entities[j];
        rest.world = e.world;
        rest.worldInverse = e.worldInverse;
        for (float* s : {&rest.scale.x, &rest.scale.y, &rest.scale.z}) *s = std::round(*s * 1e4f) / 1e4f;
        for (float* s : {&e.scale.x, &e.scale.y, &e.scale.z}) *s = std::round(*s * 1e4f) / 1e4f;
        EXPECT_EQ(std::memcmp(&rest, &e, sizeof(GpuEntity)), 0) << "entity " << j;
    }

    // --- Materials and instances: one material record per (sub-mesh material,
    // override) pair in order of first use; texture and sampler slots in order
    // of first registration: the environment map's first (its radiance and
    // prefiltered maps, the clamped linear sampler), then the cameras' (the
    // distortion table). The plane's override sets the metalness. ---
    const IBLAsset* ibl = data_of<IBLAsset>(instance.environmentMaps[0]->asset.texture);
    ASSERT_NE(ibl, nullptr);
    const AssetRef distortionTable =
        data_of<CameraProfileAsset>(instance.cameras[1]->asset.cameraProfileURI)->lens.distortion.distortionLUT;
    std::vector<AssetRef> textureSlots = {ibl->radiance, ibl->prefiltered, distortionTable};
    std::vector<AssetRef> samplerSlots = {make_asset_ref("linear_clamp_sampler", EAssetType::Sampler)};
    auto slot = [](std::vector<AssetRef>& table, AssetRef ref) {
        if (ref == 0) return kGpuSlotNone;
        for (uint32_t i = 0; i < table.size(); ++i)
            if (table[i] == ref) return i;
        table.push_back(ref);
        return static_cast<uint32_t>(table.size() - 1);
    };
    std::vector<std::pair<AssetRef, AssetRef>> materialKeys;
    std::vector<GpuMaterial> expectedMaterials;
    std::vector<GpuInstance> expectedInstances;
    for (uint32_t j = 0; j < entityCount; ++j) {
        const MeshAsset* m = meshOf[j];
        const AssetRef override = instance.meshInstances[j]->materialOverride;
        // The plane's override and the robot's link colours.
        EXPECT_EQ(override != 0, j == SceneFileValues::kPlaneEntity || j < 3) << j;
        for (uint32_t k = 0; k < placed[m].meshlets; ++k) {
            uint32_t subMesh = 0;
            while (subMesh + 1 < m->subMeshes.size() && k * kMeshletTriangleCount >= m->subMeshes[subMesh + 1].firstTriangle)
                ++subMesh;
            const std::pair<AssetRef, AssetRef> key(m->materials[subMesh], override);
            uint32_t index = 0;
            while (index < materialKeys.size() && materialKeys[index] != key) ++index;
            if (index == materialKeys.size()) {
                materialKeys.push_back(key);
                const MaterialAsset* source = data_of<MaterialAsset>(key.first);
                EXPECT_NE(source, nullptr) << "entity " << j;
                MaterialAsset value = source ? *source : MaterialAsset();
                if (override) apply_material_override(value, *data_of<MaterialAsset>(override));
                if (value.sampler == 0) value.sampler = make_asset_ref("default_sampler", EAssetType::Sampler);
                MaterialSlots slots{};
                slots.albedoTexture = slot(textureSlots, value.albedoTexture);
                slots.normalTexture = slot(textureSlots, value.normalTexture);
                slots.armTexture = slot(textureSlots, value.armTexture);
                slots.emissionTexture = slot(textureSlots, value.emissionTexture);
                slots.sampler = slot(samplerSlots, value.sampler);
                GpuMaterial record{};
                pack_gpu_material(value, slots, record);
                expectedMaterials.push_back(record);
            }
            expectedInstances.push_back(GpuInstance{j, placed[m].firstMeshlet + k, index,
                                                    gpu_instance_flags(expectedMaterials[index]), 0});
        }
    }
    const MaterialAsset* planeOverride = data_of<MaterialAsset>(instance.meshInstances[SceneFileValues::kPlaneEntity]->materialOverride);
    ASSERT_NE(planeOverride, nullptr);
    EXPECT_EQ(planeOverride->metalness, 0.5f);
    EXPECT_TRUE(planeOverride->has_properties(EMaterialProperty::Metalness));
    // The first link's colour, 0.96078 1 0 in the robot file.
    const MaterialAsset* linkOverride = data_of<MaterialAsset>(instance.meshInstances[SceneFileValues::kRobotEntity]->materialOverride);
    ASSERT_NE(linkOverride, nullptr);
    EXPECT_NEAR(linkOverride->albedoColor.x, 0.96078f, 1e-6f);
    EXPECT_EQ(linkOverride->albedoColor.z, 0.0f);
    // The glTF box's texture and the OBJ's colour reached their materials.
    const MaterialAsset* gltfMaterial = data_of<MaterialAsset>(meshOf[kModel]->materials[0]);
    ASSERT_NE(gltfMaterial, nullptr);
    EXPECT_NE(gltfMaterial->albedoTexture, 0u);
    const MaterialAsset* objMaterial = data_of<MaterialAsset>(meshOf[SceneFileValues::kObjEntity]->materials[0]);
    ASSERT_NE(objMaterial, nullptr);
    EXPECT_NEAR(objMaterial->albedoColor.z, 0.6f, 1e-6f);
    ASSERT_EQ(scene.material_count(), expectedMaterials.size());
    const std::vector<GpuMaterial> materials =
        read<GpuMaterial>(scene.material_buffer(), static_cast<uint32_t>(expectedMaterials.size()));
    for (uint32_t i = 0; i < materials.size(); ++i)
        EXPECT_EQ(std::memcmp(&materials[i], &expectedMaterials[i], sizeof(GpuMaterial)), 0) << "material " << i;
    ASSERT_EQ(scene.instance_count(), expectedInstances.size());
    const std::vector<GpuInstance> instances =
        read<GpuInstance>(scene.instance_buffer(), static_cast<uint32_t>(expectedInstances.size()));
    for (uint32_t i = 0; i < instances.size(); ++i)
        EXPECT_EQ(std::memcmp(&instances[i], &expectedInstances[i], sizeof(GpuInstance)), 0) << "instance " << i;
    EXPECT_EQ(scene.textures().texture_count(), textureSlots.size());
    EXPECT_EQ(scene.textures().sampler_count(), samplerSlots.size());

    // --- Lights from the file's values. ---
    LightAsset sources[3];
    sources[0].type = ELightType::Directional;
    sources[0].data.directional.direction = float3(0, -2, 0);
    sources[0].color = float3(1, 0.5f, 0.25f);
    sources[0].intensity = 3;
    sources[1].type = ELightType::Point;
    sources[1].data.point.position = float3(1, 4, 2);
    sources[1].data.point.range = 12;
    sources[1].intensity = 40;
    sources[1].shadow = false;
    sources[2].type = ELightType::Area;
    sources[2].data.area.position = float3(0, 5, 0);
    sources[2].data.area.range = 8;
    sources[2].intensity = 2;
    const std::vector<GpuLight> lights = read<GpuLight>(scene.lights().light_buffer(), 3);
    for (uint32_t l = 0; l < 3; ++l) {
        GpuLight expected{};
        to_gpu_light(sources[l], expected);
        EXPECT_EQ(std::memcmp(&lights[l], &expected, sizeof(GpuLight)), 0) << "light " << l;
    }
    EXPECT_EQ(lights[0].radiance.y, 1.5f);
    EXPECT_EQ(lights[0].direction.y, 1.0f);  // towards the light
    EXPECT_EQ(lights[1].range, 12.0f);
    EXPECT_EQ(lights[2].position.y, 5.0f);

    // --- Environment map: its values; the image-based lighting loaded. ---
    const std::vector<GpuEnvMap> envMaps = read<GpuEnvMap>(scene.lights().env_map_buffer(), 1);
    // Rotation and multiplier are halves; the tint's bytes are x 255 truncated.
    EXPECT_NEAR(gpu_env_map::get_rotation(envMaps[0]), 30.0f * 3.14159265f / 180.0f, 5e-4f);
    EXPECT_EQ(gpu_env_map::get_multiplier(envMaps[0]), 2.0f);
    EXPECT_EQ(gpu_env_map::get_tint(envMaps[0]).x, 1.0f);
    EXPECT_EQ(gpu_env_map::get_tint(envMaps[0]).y, 127.0f / 255.0f);
    EXPECT_EQ(gpu_env_map::get_tint(envMaps[0]).z, 63.0f / 255.0f);
    EXPECT_EQ(gpu_env_map::get_parallax_mode(envMaps[0]), EEnvMapParallax::Off);
    // The IBL's maps, distribution table (the scene's first), sampler and
    // coefficients.
    GpuEnvMap expectedEnv{};
    gpu_env_map::set_rotation(expectedEnv, 30.0f * 3.14159265f / 180.0f);
    gpu_env_map::set_multiplier(expectedEnv, 2.0f);
    gpu_env_map::set_tint(expectedEnv, float3(1, 0.5f, 0.25f));
    gpu_env_map::set_radiance_slot(expectedEnv, 0);
    gpu_env_map::set_prefiltered_slot(expectedEnv, 1);
    gpu_env_map::set_cdf_slot(expectedEnv, 0);
    gpu_env_map::set_sampler_slot(expectedEnv, 0);
    gpu_env_map::set_cdf_mip_level(expectedEnv, ibl->cdfMipLevel);
    ASSERT_EQ(ibl->shCoefficients.size(), gpu_env_map::kShBytes);
    gpu_env_map::set_sh(expectedEnv, ibl->shCoefficients.data());
    EXPECT_EQ(std::memcmp(&envMaps[0], &expectedEnv, sizeof(GpuEnvMap)), 0);
    ASSERT_EQ(ibl->cdf.size(), kEnvMapCdfBytes);
    EXPECT_EQ(read<uint8_t>(scene.textures().env_cdf_buffer(), kEnvMapCdfBytes),
              std::vector<uint8_t>(ibl->cdf.data(), ibl->cdf.data() + kEnvMapCdfBytes));
    EXPECT_EQ(db().find_record(instance.environmentMaps[0]->asset.texture)->status, EAssetStatus::Ready);

    // --- Cameras: the file's values under each one's profile. ---
    const std::vector<GpuCamera> cameras = read<GpuCamera>(scene.cameras().buffer(), 2);
    const CameraProfileAsset* profile = data_of<CameraProfileAsset>(instance.cameras[1]->asset.cameraProfileURI);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->lens.distortion.k1, -0.1f);
    EXPECT_EQ(profile->colorManagement.toneMapper, EToneMapper::LUT);
    for (uint32_t c = 0; c < 2; ++c) {
        CameraAsset source;
        source.uuid = 40 + c;
        source.position = c == 0 ? float3(0, 1, 10) : float3(0, 2, 12);
        source.resolution = c == 0 ? uint2{320, 240} : uint2{640, 360};
        if (c == 1) source.antiAliasing = EAntiAliasing::FXAA;
        GpuCamera expected{};
        gpu_camera::set_from_camera(source, c == 0 ? CameraProfileAsset() : *profile, expected);
        gpu_camera::set_lut_slot(expected, c == 0 ? kGpuSlotNone : 0u);
        gpu_camera::set_sampler_slot(expected, 0);
        gpu_camera::set_distortion_lut_slot(expected, c == 0 ? kGpuSlotNone : 2u);
        EXPECT_EQ(std::memcmp(&cameras[c], &expected, sizeof(GpuCamera)), 0) << "camera " << c;
    }
    EXPECT_EQ(gpu_camera::get_tone_mapper(cameras[1]), 4u);
    // The main camera follows the scene's records once a frame uploads it:
    // the default camera, no tables.
    ASSERT_EQ(scene.cameras().count(), 2u);
    scene.cameras().upload_main_camera(mCmd);
    run();
    GpuCamera main{};
    gpu_camera::set_from_camera(CameraAsset(), CameraProfileAsset(), main);
    gpu_camera::set_lut_slot(main, kGpuSlotNone);
    gpu_camera::set_sampler_slot(main, kGpuSlotNone);
    gpu_camera::set_distortion_lut_slot(main, kGpuSlotNone);
    EXPECT_EQ(std::memcmp(&read<GpuCamera>(scene.cameras().buffer(), 1, 2 * sizeof(GpuCamera))[0], &main,
                          sizeof(GpuCamera)),
              0);
    EXPECT_EQ(scene.textures().lut_count(), 1u);

    // --- Splats: the two of the file, placed by the light field's transform. ---
    ASSERT_EQ(scene.splats().splat_count(), 2u);
    ASSERT_EQ(scene.splats().chunk_count(), 1u);
    const std::vector<GpuSplat> splats = read<GpuSplat>(scene.splats().splat_buffer(), 2);
    // Splat files are Z-up: the file's (x, y, z) is (y, z, x) here, so the
    // second splat at file x = 1 lies 1 along z, scaled by 2.
    for (uint32_t s = 0; s < 2; ++s) {
        EXPECT_EQ(splats[s].position.x, 0.0f) << s;
        EXPECT_EQ(splats[s].position.y, 3.0f) << s;
        EXPECT_EQ(splats[s].position.z, -3.0f + 2.0f * float(s)) << s;
        EXPECT_EQ(splats[s].chunk, 0u);
    }
    // The rest of each record is the loaded splat's, untouched by the unit tint.
    const GaussianField* field = data_of<GaussianField>(instance.lightFields[0]->asset.uri);
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->splats.size(), 2u);
    for (uint32_t s = 0; s < 2; ++s) {
        GaussianSplat expected = field->splats[s];
        std::memcpy(&expected.position, &splats[s].position, sizeof(expected.position));
        expected.padding = 0;
        EXPECT_EQ(std::memcmp(&splats[s], &expected, sizeof(GpuSplat)), 0) << "splat " << s;
    }
    // The chunk: the field's scale 2 and no rotation, rows first.
    const std::vector<float> chunk = read<float>(scene.splats().chunk_buffer(), 21);
    const float expectedChunk[21] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2};
    for (uint32_t f = 0; f < 21; ++f) EXPECT_EQ(chunk[f], expectedChunk[f]) << "chunk float " << f;

    // --- Ray queries: one ray per entity, aimed down the normal of one of
    // its triangles at that triangle's centre. ---
    auto world_point = [&](uint32_t j, float3 p) {
        const float4 w = mul_float4_float4x4(float4(p, 1), worlds[j]);
        return float3(w.x, w.y, w.z);
    };
    std::vector<float4> rays;
    std::vector<uint32_t> aimedTriangle;
    for (uint32_t j = 0; j < entityCount; ++j) {
        const MeshAsset* m = meshOf[j];
        // The middle one of the mesh's real (not padding) triangles.
        std::vector<uint32_t> real;
        for (uint32_t t = 0; t < m->indices.size() / 3; ++t) {
            const uint32_t* idx = &m->indices[3 * t];
            if (idx[0] != idx[1] && idx[1] != idx[2] && idx[0] != idx[2]) real.push_back(t);
        }
        for (uint32_t r = real.size() / 2; r < real.size(); ++r) {
            const uint32_t t = real[r];
            const uint32_t* idx = &m->indices[3 * t];
            const float3 a = world_point(j, m->vertices[idx[0]].position);
            const float3 b = world_point(j, m->vertices[idx[1]].position);
            const float3 c = world_point(j, m->vertices[idx[2]].position);
            const float3 n = cross_float3(b - a, c - a);
            if (length_float3(n) < 1e-6f) continue;
            const float3 normal = normalize_float3(n);
            const float3 centre = (a + b + c) * (1.0f / 3.0f);
            rays.push_back(float4(centre + normal * 0.01f, 0));
            rays.push_back(float4(normal * -1.0f, 0));
            aimedTriangle.push_back(t);
            break;
        }
    }
    ASSERT_EQ(aimedTriangle.size(), entityCount);
    std::vector<Hit> hits = expect_device_hits_match(scene, rays);
    for (uint32_t j = 0; j < entityCount; ++j) {
        EXPECT_EQ(hits[j].instance, j) << "ray " << j;
        EXPECT_EQ(hits[j].primitive, aimedTriangle[j]) << "ray " << j;
        EXPECT_NEAR(hits[j].t, 0.01f, 1e-4f) << "ray " << j;
    }

    // --- Moving the glTF model up 4 and refitting: the ray aimed at it now
    // misses it, the same ray raised 4 hits the same triangle. Only its entity
    // record is copied again, and no material record (none changed). ---
    ASSERT_TRUE(scene.update(instance, true));  // nothing moved yet: the top level stays
    EXPECT_FALSE(scene.rtas().has_moved_instances());
    std::vector<uint8_t> sentinel(sizeof(GpuEntity), 0xAB);
    GraphicsBuffer* marks = upload(sentinel.data(), sentinel.size());
    backend::cmdb_copy_buffer(mCmd, marks, 0, scene.entity_buffer(), 0, sentinel.size());
    backend::cmdb_copy_buffer(mCmd, marks, 0, scene.material_buffer(), 0, sizeof(GpuMaterial));
    instance.meshInstances[kModel]->position = float3(-3, 4, 0);
    ASSERT_TRUE(scene.update(instance, true));
    EXPECT_TRUE(scene.rtas().has_moved_instances());
    scene.upload_lights_and_materials(mCmd);
    scene.upload_entities(mCmd);
    scene.update_rtas(mCmd);
    run();
    const std::vector<GpuMaterial> materialsAfter = read<GpuMaterial>(scene.material_buffer(), 2);
    EXPECT_EQ(std::memcmp(&materialsAfter[0], sentinel.data(), sizeof(GpuMaterial)), 0);
    EXPECT_EQ(std::memcmp(&materialsAfter[1], &materials[1], sizeof(GpuMaterial)), 0);
    const float4 modelOrigin = rays[2 * kModel], modelDirection = rays[2 * kModel + 1];
    hits = expect_device_hits_match(scene, {modelOrigin, modelDirection, raised(modelOrigin, 4), modelDirection});
    EXPECT_NE(hits[0].instance, kModel);
    EXPECT_EQ(hits[1].instance, kModel);
    EXPECT_EQ(hits[1].primitive, aimedTriangle[kModel]);
    const std::vector<GpuEntity> after = read<GpuEntity>(scene.entity_buffer(), entityCount);
    EXPECT_EQ(std::memcmp(&after[0], sentinel.data(), sentinel.size()), 0);
    EXPECT_EQ(after[kModel].world.m[3][1], 4.0f);
    for (uint32_t j = 1; j < entityCount; ++j) {
        if (j != kModel) {
            EXPECT_EQ(std::memcmp(&after[j], &entities[j], sizeof(GpuEntity)), 0) << "entity " << j;
        }
    }

    // --- Animation: 15 ms is halfway between the second and third keyframes:
    // the sphere at y = 3, the OBJ quad (after the robot's links) at z = -7.
    // The sphere's ray follows it. ---
    instance.apply_animation(0.015f);
    ASSERT_TRUE(scene.update(instance, true));
    scene.upload_entities(mCmd);
    scene.update_rtas(mCmd);
    run();
    EXPECT_NEAR(scene.entities()[kSphere].world.m[3][1],
                0.5f * (SceneFileValues::kSphereKeyY[1] + SceneFileValues::kSphereKeyY[2]), 1e-5f);
    EXPECT_NEAR(scene.entities()[SceneFileValues::kObjEntity].world.m[3][2],
                0.5f * (SceneFileValues::kObjKeyZ[1] + SceneFileValues::kObjKeyZ[2]), 1e-5f);
    EXPECT_EQ(scene.entities()[SceneFileValues::kObjEntity].world.m[3][1], 0.0f);
    const float4 sphereOrigin = rays[2 * kSphere], sphereDirection = rays[2 * kSphere + 1];
    hits = expect_device_hits_match(scene, {sphereOrigin, sphereDirection, raised(sphereOrigin, 3), sphereDirection});
    EXPECT_NE(hits[0].instance, kSphere);
    EXPECT_EQ(hits[1].instance, kSphere);
    EXPECT_EQ(hits[1].primitive, aimedTriangle[kSphere]);
    scene.shutdown();
}

// Reloading a scene clears the GPU scene and builds it again: the same
// records reach the device, and textures whose CPU copy was dropped after the
// first upload load again.
TEST_F(SceneFileTest, ClearedAndRebuiltSceneHoldsTheSameRecords) {
    Allocator* a = memory_globals::system_allocator();
    ASSERT_NE(load(), nullptr);
    RenderingScene scene(a);
    scene.init(device());
    std::vector<std::vector<uint8_t>> first;
    uint32_t counts[4] = {};
    uint32_t embeddedSize = 0;
    for (uint32_t pass = 0; pass < 2; ++pass) {
        scene.clear();
        scene.build(*mInstance);
        scene.upload(queue(), mCmd);
        backend::reset_command_buffer(mCmd);
        const uint32_t now[4] = {scene.textures().texture_count(), scene.textures().sampler_count(),
                                 scene.textures().lut_count(), scene.instance_count()};
        std::vector<std::vector<uint8_t>> records = {
            bytes<MeshVertex>(scene.vertex_buffer(), scene.vertex_count()),
            bytes<uint32_t>(scene.meshlet_buffer(), scene.meshlet_words().size()),
            bytes<GpuInstance>(scene.instance_buffer(), scene.instance_count()),
            bytes<GpuEntity>(scene.entity_buffer(), scene.entity_count()),
            bytes<GpuMaterial>(scene.material_buffer(), scene.material_count()),
            bytes<GpuLight>(scene.lights().light_buffer(), 3),
            bytes<GpuEnvMap>(scene.lights().env_map_buffer(), 1),
            bytes<GpuCamera>(scene.cameras().buffer(), 2),
            bytes<GpuSplat>(scene.splats().splat_buffer(), scene.splats().splat_count())};
        if (pass == 0) {
            // The glTF box's texture was embedded in its file: its only copy stays.
            const MeshAsset* model = data_of<MeshAsset>(mInstance->meshInstances[SceneFileValues::kModelEntity]->mesh);
            ASSERT_NE(model, nullptr);
            const MaterialAsset* material = data_of<MaterialAsset>(model->materials[0]);
            ASSERT_NE(material, nullptr);
            const TextureAsset* texture = data_of<TextureAsset>(material->albedoTexture);
            ASSERT_NE(texture, nullptr);
            embeddedSize = texture->width;
            EXPECT_GT(embeddedSize, 1u);
            first = records;
            std::memcpy(counts, now, sizeof(now));
            continue;
        }
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(now[i], counts[i]) << "count " << i;
        ASSERT_EQ(records.size(), first.size());
        for (uint32_t r = 0; r < records.size(); ++r) EXPECT_EQ(records[r], first[r]) << "buffer " << r;
    }
    // Every texture slot holds a texture of the size its asset has.
    uint32_t w = 0, h = 0, d = 0;
    backend::get_texture_size(scene.textures().luts()[0], &w, &h, &d);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(d, 2u);
    backend::get_texture_size(scene.textures().textures_2d()[0], &w, &h, &d);
    EXPECT_EQ(w, 16u);  // the environment's radiance map, as wide as its source
    backend::get_texture_size(scene.textures().textures_2d()[2], &w, &h, &d);
    EXPECT_EQ(w, 256u);  // the lens-distortion table
    EXPECT_EQ(h, 1u);
    backend::get_texture_size(scene.textures().textures_2d()[3], &w, &h, &d);
    EXPECT_EQ(w, embeddedSize);  // the glTF box's texture, not a placeholder
    EXPECT_FALSE(log().contains("Failed to load texture"));
    scene.shutdown();
}

}  // namespace
}  // namespace qel::test
