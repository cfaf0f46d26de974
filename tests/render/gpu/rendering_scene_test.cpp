// The GPU scene built from a hand-made scene on the device: every buffer holds
// the records computed here on the CPU, and a ray query against the scene's
// top level hits the instance and primitive the CPU finds, also after an
// instance moved and the structures were rebuilt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/heap_faults.h"
#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/transform.h"
#include "core/math/vector_math.h"
#include "core/string_cache.h"
#include "processing/gaussian_splat.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_types.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/gpu_light.h"
#include "render/scene/gpu_material.h"
#include "render/scene/rendering_scene.h"
#include "render_program_test.h"
#include "scene_fixture.h"
#include "scene_trace.h"

namespace qel::test {
namespace {

// Fixture shared by every scene test below: each test gets a fresh RenderingScene, an empty
// SceneInstance and a TestAssets helper, all allocated from the system allocator and released
// again in TearDown.
class RenderingSceneTest : public SceneTraceTest {
protected:
    // The base SetUp runs first so the device exists before the scene's init; the StringCache and
    // AssetDB singletons are created before the asset helper and the scene, which register and
    // look up assets through AssetDB.
    void SetUp() override {
        SceneTraceTest::SetUp();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        mAssets = new TestAssets(memory_globals::system_allocator());
        mScene = new RenderingScene(memory_globals::system_allocator());
        mScene->init(device());
        mScene->clear();  // as the renderer does before every build
        mInstance = new SceneInstance(memory_globals::system_allocator());
    }
    // Teardown runs in reverse: the scene gives back its device objects through shutdown before it
    // is deleted, the singletons go only after everything that used them, and the base fixture
    // tears the device down last.
    void TearDown() override {
        mScene->shutdown();
        delete mScene;
        delete mInstance;
        delete mAssets;
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        SceneTraceTest::TearDown();
    }

    // Rays are packed as pairs of float4, origin then direction; the result holds one Hit per
    // pair, traced against the scene's top-level structure on the device.
    std::vector<Hit> gpu_trace(const std::vector<float4>& rays) { return trace_on_device(mScene->get_tlas(), rays); }
    // Traces the same pairs on the device and on the CPU and expects the two sets of hits to
    // agree.
    void expect_hits_match(const std::vector<float4>& rays) { expect_device_hits_match(*mScene, rays); }

    // Owned by the fixture: created in SetUp and deleted in TearDown, so tests only borrow them.
    TestAssets* mAssets = nullptr;
    RenderingScene* mScene = nullptr;
    SceneInstance* mInstance = nullptr;
};

// Builds a scene with five mesh entities, a light and a camera, then reads back every device
// buffer and compares it byte for byte with records computed here with the same helpers the scene
// uses.
TEST_F(RenderingSceneTest, RecordsOnTheDeviceMatchTheScene) {
    MaterialAsset red;
    red.albedoColor = float4(1, 0, 0, 1);
    red.sidedness = EMaterialSidedness::Double;
    // Giving red a texture is what makes its packed record below expect an albedo texture slot of
    // 1.
    red.albedoTexture = mAssets->texture("red.png", 2, 2, 0xFF0000FFu);
    const AssetRef redRef = mAssets->material("red", red);
    MaterialAsset glass;
    // A texture embedded in a model file: the importer kept no bytes to decode again.
    glass.normalTexture = mAssets->texture("model.gltf_embed_image_0.png", 2, 2, 0xFF8080FFu, 1, EAssetType::Texture,
                                           asset_flags::kTextureEmbedded);
    // Glass has its own sampler, so its packed record expects sampler slot 2 rather than the
    // default one.
    glass.opacity = EMaterialOpacity::Transparent;
    glass.sampler = mAssets->sampler("point_clamp");
    const AssetRef glassRef = mAssets->material("glass", glass);

    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    const AssetRef plane = mAssets->mesh("plane", [](MeshAsset& m) { generate_plane_mesh(&m, 2.0f, 2.0f); });
    // The strip has two sub-meshes, drawn with red and glass, so its meshlets map to materials 3
    // and 4 in the expected instances.
    const AssetRef strip =
        mAssets->mesh("strip", [&](MeshAsset& m) { fill_strip(m, 64, {40, 88}, redRef, glassRef); });
    MaterialAsset overrideValue;
    // Only metalness is marked, so applying this override leaves every other property of the
    // target material as it was.
    overrideValue.set_properties(EMaterialProperty::Metalness);
    overrideValue.metalness = 0.5f;
    const AssetRef overrideRef = mAssets->material("override", overrideValue);

    // Entity order matters: meshInstances[j] is paired with ranges[j] and with entity record j
    // below.
    add_mesh_entity(*mInstance, box, float3(0, 0, 0));
    // A second, rotated box reuses the first box's mesh, so both entities point at the same vertex
    // and meshlet range.
    add_mesh_entity(*mInstance, box, float3(5, 0, 0), quaternion_from_axis_angle(float3(0, 1, 0), 0.5f));
    add_mesh_entity(*mInstance, plane, float3(0, -2, 0))->materialOverride = overrideRef;
    // A dynamic entity with 1000 vertices and 100 triangles; its entity record stores those two
    // counts where a static mesh stores its asset reference.
    add_dynamic_entity(*mInstance, 1000, 100);
    // The non-uniform scale makes the inverse world matrix and the stored scale both worth
    // checking.
    add_mesh_entity(*mInstance, strip, float3(-10, 0, 0), quaternion(), float3(0.5f, 2.0f, 1.0f));
    LightEntity* sun = mInstance->allocator->make_new<LightEntity>();
    sun->asset.type = ELightType::Directional;
    // The expected light below is made with the same to_gpu_light call, so whatever the conversion
    // does to this non-unit direction applies to both sides.
    sun->asset.data.directional.direction = float3(0, -3, 0);
    ASSERT_TRUE(mInstance->add_light(sun));
    CameraEntity* camera = mInstance->allocator->make_new<CameraEntity>();
    camera->asset.resolution = {320, 240};
    CameraProfileAsset lens;
    lens.lens.distortion.k1 = -0.1f;
    // A table made in memory: there is no file to load it from again.
    lens.lens.distortion.distortionLUT = mAssets->texture("camera_disto_lut:00000000000000AB", 256, 1, 0);
    camera->asset.cameraProfileURI = mAssets->profile("lens.json", lens);
    ASSERT_TRUE(mInstance->add_camera(camera));

    // build fills the CPU-side records; upload then creates and fills the device buffers and
    // structures, and mCmd is reset afterwards so the reads start from an empty command buffer.
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);

    // Placement: the two boxes share one range; every range starts on a block.
    const MeshAsset* boxData = mAssets->mesh_data(box);
    const MeshAsset* stripData = mAssets->mesh_data(strip);
    // Each meshlet occupies kMeshletWordCount index words, so dividing the mesh's index count
    // gives its meshlet count.
    const uint32_t boxMeshlets = boxData->indices.size() / kMeshletWordCount;
    const uint32_t stripMeshlets = stripData->indices.size() / kMeshletWordCount;
    // Vertex blocks hold 128 vertices each and every range starts on a block boundary.
    struct Range {
        uint32_t firstBlock, blocks, firstMeshlet, meshlets;
    };
    // Worked placement: box block 0; plane block 1; the dynamic mesh needs 8 blocks for 1000
    // vertices (8 x 128 = 1024) at blocks 2 to 9; the strip's 130 vertices need 2 blocks at 10 and
    // 11, giving 12 blocks in all. Meshlets follow the same order: box, plane, two dynamic, then
    // the strip.
    const Range ranges[5] = {{0, 1, 0, boxMeshlets},
                             {0, 1, 0, boxMeshlets},
                             {1, 1, boxMeshlets, 1},
                             {2, 8, boxMeshlets + 1, 2},
                             {10, 2, boxMeshlets + 3, stripMeshlets}};
    ASSERT_EQ(mScene->entity_count(), 5u);
    ASSERT_EQ(mScene->vertex_count(), 12u * 128u);
    // Instances are one per meshlet in entity order, so each entity's first instance is the
    // running sum of earlier meshlet counts: with B box meshlets that is 0, B, 2B, 2B+1 and 2B+3.
    uint32_t firstInstance = 0;
    std::vector<GpuEntity> expectedEntities;
    for (uint32_t j = 0; j < 5; ++j) {
        const MeshInstanceEntity& source = *mInstance->meshInstances[j];
        GpuEntity e{};
        // The expected world and inverse matrices use the same math helpers, so the byte
        // comparison below can demand exact equality.
        e.world = float4x4_from_trs(source.position, source.rotation, source.scale);
        e.worldInverse = float4x4_inverse(e.world);
        e.scale = source.scale;
        e.dynamic = source.isDynamic ? 1 : 0;
        // A static entity splits its 64-bit mesh reference into low and high 32-bit words; a
        // dynamic one stores 1000 and 100 there instead.
        e.mesh[0] = source.isDynamic ? 1000u : static_cast<uint32_t>(source.mesh);
        e.mesh[1] = source.isDynamic ? 100u : static_cast<uint32_t>(source.mesh >> 32);
        e.activeTriangles = source.isDynamic ? 100u : 0u;
        e.meshletCount = ranges[j].meshlets;
        e.firstInstance = firstInstance;
        e.vertexBlockCount = ranges[j].blocks;
        e.firstVertexBlock = ranges[j].firstBlock;
        firstInstance += ranges[j].meshlets;
        expectedEntities.push_back(e);
    }
    // memcmp covers the whole struct, padding included; e{} is zeroed, so this also requires the
    // scene to leave its padding zero.
    const std::vector<GpuEntity> entities = read<GpuEntity>(mScene->entity_buffer(), 5);
    for (uint32_t j = 0; j < 5; ++j)
        EXPECT_EQ(std::memcmp(&entities[j], &expectedEntities[j], sizeof(GpuEntity)), 0) << "entity " << j;

    // Meshlet words: mesh indices moved to their range, dynamic meshlets zero.
    const std::vector<uint32_t> words =
        read<uint32_t>(mScene->meshlet_buffer(), mScene->meshlet_words().size());
    // The box range is counted once although two entities use it: B + 1 plane + 2 dynamic + S
    // strip meshlets.
    ASSERT_EQ(words.size(), (boxMeshlets + 3 + stripMeshlets) * kMeshletWordCount);
    // The box sits at block 0, so its indices stay as the mesh stores them.
    for (uint32_t w = 0; w < boxData->indices.size(); ++w) ASSERT_EQ(words[w], boxData->indices[w]) << w;
    // The two dynamic meshlets start after the box's B meshlets and the plane's one.
    const uint32_t dynamicWords = (boxMeshlets + 1) * kMeshletWordCount;
    for (uint32_t w = 0; w < 2 * kMeshletWordCount; ++w) ASSERT_EQ(words[dynamicWords + w], 0u);
    // The strip's indices are moved by 1280 = block 10 x 128, turning them into indices into the
    // shared vertex buffer.
    const uint32_t stripWords = (boxMeshlets + 3) * kMeshletWordCount;
    for (uint32_t w = 0; w < stripData->indices.size(); ++w)
        ASSERT_EQ(words[stripWords + w], stripData->indices[w] + 1280u) << w;

    // Vertices: the strip's copied at block 10, its padding zero.
    const std::vector<MeshVertex> vertices = read<MeshVertex>(mScene->vertex_buffer(), 12 * 128);
    // The strip's 130 vertices are copied to start at vertex 1280, the first vertex of block 10.
    EXPECT_EQ(std::memcmp(&vertices[1280], stripData->vertices.data(), 130 * sizeof(MeshVertex)), 0);
    const MeshVertex zero{};
    // The rest of block 11, vertices 1410 to 1535, is padding: 126 vertices that must read as
    // zero.
    for (uint32_t v = 1280 + 130; v < 12 * 128; ++v)
        ASSERT_EQ(std::memcmp(&vertices[v], &zero, sizeof(zero)), 0) << v;

    // Sampler slots in order of first registration: the camera's
    // "linear_clamp_sampler" (cameras gather before meshes), "default_sampler",
    // the glass material's own.
    // Materials in order of first use: default (boxes), default + override,
    // the stand-in for the dynamic mesh's missing material, then red and glass.
    const AssetRef defaultSampler = make_asset_ref("default_sampler", EAssetType::Sampler);
    ASSERT_EQ(mScene->material_count(), 5u);
    // The default material resolves to the default sampler, which is the second sampler registered
    // and so slot 1.
    MaterialAsset base;
    base.sampler = defaultSampler;
    // The override is applied to a copy of the resolved default material, matching what the
    // plane's entity gets.
    MaterialAsset overridden = base;
    apply_material_override(overridden, overrideValue);
    // Red sets no sampler of its own, so it resolves to the default one as well.
    MaterialAsset redResolved = red;
    redResolved.sampler = defaultSampler;
    GpuMaterial expected[5] = {};
    // Texture slot 0 goes to the camera's distortion table, so red's albedo gets slot 1 and
    // glass's normal texture slot 2; the last slot is the sampler: 1 for the default, 2 for
    // glass's own.
    pack_gpu_material(base, MaterialSlots{kGpuSlotNone, kGpuSlotNone, kGpuSlotNone, kGpuSlotNone, 1}, expected[0]);
    pack_gpu_material(overridden, MaterialSlots{kGpuSlotNone, kGpuSlotNone, kGpuSlotNone, kGpuSlotNone, 1},
                      expected[1]);
    expected[2] = expected[0];
    pack_gpu_material(redResolved, MaterialSlots{1, kGpuSlotNone, kGpuSlotNone, kGpuSlotNone, 1}, expected[3]);
    // Glass keeps its own sampler, so it is packed without resolving to the default.
    pack_gpu_material(glass, MaterialSlots{kGpuSlotNone, 2, kGpuSlotNone, kGpuSlotNone, 2}, expected[4]);
    const std::vector<GpuMaterial> materials = read<GpuMaterial>(mScene->material_buffer(), 5);
    for (uint32_t m = 0; m < 5; ++m)
        EXPECT_EQ(std::memcmp(&materials[m], &expected[m], sizeof(GpuMaterial)), 0) << "material " << m;

    // Instances: one per meshlet, flags from the material.
    std::vector<GpuInstance> expectedInstances;
    for (uint32_t j = 0; j < 5; ++j) {
        for (uint32_t k = 0; k < ranges[j].meshlets; ++k) {
            uint32_t material = j == 2 ? 1u : (j == 3 ? 2u : 0u);
            if (j == 4) material = stripData->subMeshes[0].triangleCount / 64 > k ? 3u : 4u;
            expectedInstances.push_back(
                GpuInstance{j, ranges[j].firstMeshlet + k, material, gpu_instance_flags(expected[material]), 0});
        }
    }
    const std::vector<GpuInstance> instances =
        read<GpuInstance>(mScene->instance_buffer(), static_cast<uint32_t>(expectedInstances.size()));
    // Both boxes get their own instances although they share one meshlet range.
    ASSERT_EQ(mScene->instance_count(), expectedInstances.size());
    for (uint32_t i = 0; i < instances.size(); ++i)
        EXPECT_EQ(std::memcmp(&instances[i], &expectedInstances[i], sizeof(GpuInstance)), 0) << "instance " << i;

    // Lights and cameras through their own buffers.
    GpuLight light{};
    // The expected light record comes from the same conversion the scene applies to the entity's
    // light asset.
    to_gpu_light(sun->asset, light);
    const std::vector<GpuLight> lights = read<GpuLight>(mScene->lights().light_buffer(), 1);
    EXPECT_EQ(std::memcmp(&lights[0], &light, sizeof(light)), 0);
    GpuCamera cam{};
    // The camera has no tone-mapping table, so lutSlot is none; its sampler is slot 0 and its
    // distortion table texture slot 0, both registered before any material.
    gpu_camera::set_from_camera(camera->asset, lens, cam);
    cam.lutSlot = kGpuSlotNone;
    cam.samplerSlot = 0;
    cam.distortionLutSlot = 0;  // cameras register before materials
    const std::vector<GpuCamera> cameras = read<GpuCamera>(mScene->cameras().buffer(), 1);
    EXPECT_EQ(std::memcmp(&cameras[0], &cam, sizeof(cam)), 0);
    // Three samplers (the camera's, the default and glass's) and three textures (the distortion
    // table, red's albedo and glass's normal map).
    EXPECT_EQ(mScene->textures().sampler_count(), 3u);
    EXPECT_EQ(mScene->textures().texture_count(), 3u);
    // Uploaded textures drop their CPU copy, except those nothing could load again.
    AssetDB& db = *Singleton<AssetDB>::get();
    // Red's texture came from a file and can be loaded again, so its CPU copy is dropped after
    // upload and the record is no longer Ready.
    EXPECT_NE(db.find_record(red.albedoTexture)->status, EAssetStatus::Ready);
    EXPECT_EQ(db.find_record(lens.lens.distortion.distortionLUT)->status, EAssetStatus::Ready);
    EXPECT_EQ(db.find_record(glass.normalTexture)->status, EAssetStatus::Ready);
}

// Traces rays on the device against three boxes and a two-part strip, then moves one box and
// checks that hits follow the rebuilt top level.
TEST_F(RenderingSceneTest, RayQueriesHitTheInstanceAndPrimitiveAndFollowAMove) {
    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    // Two sub-meshes of 64 triangles each, both with no material.
    const AssetRef strip = mAssets->mesh("strip", [](MeshAsset& m) { fill_strip(m, 64, {64, 64}, 0, 0); });
    add_mesh_entity(*mInstance, box, float3(0, 0, 0));
    MeshInstanceEntity* moving = add_mesh_entity(*mInstance, box, float3(3, 0, 0));
    add_mesh_entity(*mInstance, strip, float3(-70, -5, -4));
    // A rotated box with a non-uniform scale, placed behind the first box so a slanted ray can
    // reach it past that box.
    add_mesh_entity(*mInstance, box, float3(0, 0, -3), quaternion_from_axis_angle(float3(1, 1, 0), 0.7f),
                    float3(2, 1, 1));
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);

    // Second range: its global indices reach past its own vertex count.
    const SceneMesh* stripMesh = mScene->find_mesh(strip);
    ASSERT_NE(stripMesh, nullptr);
    const BLAS* blas = mScene->rtas().blas(stripMesh->blasIndex);
    ASSERT_NE(blas, nullptr);
    // maxVertex is a global index: the last of the strip's 130 vertices counted from its first
    // block; with the box in block 0 and the strip in block 1 that is 128 + 130 - 1 = 257.
    EXPECT_EQ(blas->geometry.geometry.triangles.maxVertex, stripMesh->firstVertexBlock * 128 + 130 - 1);
    // One bottom-level structure per distinct mesh: the three boxes share one, the strip has the
    // other.
    EXPECT_EQ(mScene->rtas().blas_count(), 2u);
    EXPECT_EQ(mScene->rtas().dynamic_count(), 0u);
    // No image in the scene, yet the materials' sampler slot has its sampler.
    ASSERT_EQ(mScene->textures().sampler_count(), 1u);
    EXPECT_NE(mScene->textures().samplers()[0], nullptr);

    std::vector<float4> rays;
    // Origins get w = 0, and directions are normalised before packing.
    auto ray = [&rays](float3 o, float3 d) {
        rays.push_back(float4(o, 0));
        rays.push_back(float4(normalize_float3(d), 0));
    };
    ray(float3(0.1f, 0.2f, 5), float3(0, 0, -1));     // front box
    ray(float3(3.2f, -0.3f, 5), float3(0, 0, -1));    // second box
    ray(float3(3, 5, 0.1f), float3(0, -1, 0));        // second box from above
    ray(float3(-40.5f, -4.5f, 5), float3(0, 0, -1));  // the strip, second sub-mesh
    ray(float3(-69.5f, -4.5f, 5), float3(0, 0, -1));  // the strip, first sub-mesh
    ray(float3(1.3f, 0.1f, 5), float3(0.05f, 0, -1)); // the rotated box behind, past the first
    ray(float3(20, 20, 5), float3(0, 0, -1));         // nothing
    expect_hits_match(rays);
    const std::vector<Hit> before = gpu_trace(rays);
    // Hit instances follow entity order: the moved box is entity 1 and the strip entity 2.
    EXPECT_EQ(before[1].instance, 1u);
    EXPECT_EQ(before[3].instance, 2u);

    // Move the second box up and rebuild the top level: the hit moves with it.
    moving->position = float3(3, 4, 0);
    // The CPU records change first; the entity upload and the top-level rebuild are then recorded
    // in order into a reset command buffer, and run executes them.
    ASSERT_TRUE(mScene->update(*mInstance, true));
    backend::reset_command_buffer(mCmd);
    mScene->upload_entities(mCmd);
    mScene->update_rtas(mCmd);
    run();
    // One extra ray pair, aimed at where the moved box now sits, becomes pair index 7.
    std::vector<float4> moved = rays;
    moved.push_back(float4(3.2f, 4.1f, 5, 0));
    moved.push_back(float4(0, 0, -1, 0));
    expect_hits_match(moved);
    const std::vector<Hit> after = gpu_trace(moved);
    // The second ray's old target has gone up, so it no longer reports instance 1, while the new
    // ray does.
    EXPECT_NE(after[1].instance, 1u);
    EXPECT_EQ(after[7].instance, 1u);
    const std::vector<GpuEntity> entities = read<GpuEntity>(mScene->entity_buffer(), 4);
    // The entity's translation is stored in row 3 of its world matrix, so element [3][1] is the
    // new height.
    EXPECT_EQ(entities[1].world.m[3][1], 4.0f);
}

// With no entities there are no mesh records, yet the light and camera buffers are still created
// and uploaded.
TEST_F(RenderingSceneTest, EmptySceneStillUploadsLightsAndCameras) {
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    // No vertices means no vertex buffer and no top-level structure at all.
    EXPECT_EQ(mScene->vertex_buffer(), nullptr);
    EXPECT_EQ(mScene->rtas().tlas_count(), 0u);
    // Light buffers are made at fixed capacities, 64 lights and 100 environment entries, even for
    // an empty scene.
    EXPECT_EQ(mScene->lights().light_capacity(), 64u);
    EXPECT_EQ(mScene->lights().env_capacity(), 100u);
    EXPECT_NE(mScene->cameras().buffer(), nullptr);
    // No textures, no maps: the samplers still exist for the slots handed out.
    EXPECT_EQ(mScene->textures().sampler_count(), 0u);
    // The environment sampling buffer is created even with no environment map.
    EXPECT_NE(mScene->textures().env_cdf_buffer(), nullptr);
}

TEST_F(RenderingSceneTest, MissingMeshesAndUnpackedSubMeshesPlaceNothing) {
    // The test owns this mesh and hands AssetDB a pointer to it, so it may only be deleted after
    // the asset is released at the end.
    MeshAsset* loose = new MeshAsset(memory_globals::system_allocator());
    fill_strip(*loose, 10, {20}, 0, 0);  // 20 triangles, never packed into meshlets
    AssetParams params;
    params.size = sizeof(MeshAsset);
    params.data = loose;
    AssetDB& db = *Singleton<AssetDB>::get();
    const AssetRef looseRef = db.acquire("loose", EAssetType::Mesh, kNoAssetVariant, params, 0, true);
    add_mesh_entity(*mInstance, looseRef, float3(0, 0, 0));
    // A reference that was never registered, so fetching its mesh fails.
    add_mesh_entity(*mInstance, make_asset_ref("nowhere", EAssetType::Mesh), float3(0, 0, 0));
    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    add_mesh_entity(*mInstance, box, float3(0, 0, 0));
    mScene->build(*mInstance);
    EXPECT_TRUE(log().has("Rendering scene: Meshlet packing expected."));
    EXPECT_TRUE(log().has("Rendering Scene: Failed to fetch mesh."));
    // Both failed entities keep their entity records, with zero meshlets, so the box stays entity
    // 2.
    EXPECT_EQ(mScene->entities()[0].meshletCount, 0u);
    EXPECT_EQ(mScene->entities()[1].meshletCount, 0u);
    // Skipped meshes still leave the meshlet words a whole number of meshlets.
    EXPECT_EQ(mScene->meshlet_words().size() % kMeshletWordCount, 0u);
    // Only the box placed meshlets, so the first instance is the box's.
    EXPECT_EQ(mScene->instances()[0].entityIndex, 2u);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    // Only the box gets a bottom-level structure.
    EXPECT_EQ(mScene->rtas().blas_count(), 1u);
    // Release before delete, since AssetDB still points at the mesh until then.
    db.release(looseRef, true);
    delete loose;
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// Checks that an update uploads only changed entity records and flags top-level instances only
// when something moved.
TEST_F(RenderingSceneTest, UpdateTouchesOnlyWhatChanged) {
    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    // Three boxes at x = 0, 3 and 6.
    for (uint32_t i = 0; i < 3; ++i) add_mesh_entity(*mInstance, box, float3(float(i) * 3, 0, 0));
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);

    // Nothing moved: no entity copy and no new top-level instances.
    ASSERT_TRUE(mScene->update(*mInstance, true));
    EXPECT_FALSE(mScene->rtas().has_moved_instances());

    // Mark entity 0 on the device: a later upload that rewrote it would show.
    std::vector<uint8_t> sentinel(sizeof(GpuEntity), 0xAB);
    GraphicsBuffer* marks = upload(sentinel.data(), sentinel.size());
    backend::cmdb_copy_buffer(mCmd, marks, 0, mScene->entity_buffer(), 0, sentinel.size());
    // Only entity 2 moves, one unit up.
    mInstance->meshInstances[2]->position = float3(6, 1, 0);
    ASSERT_TRUE(mScene->update(*mInstance, true));
    EXPECT_TRUE(mScene->rtas().has_moved_instances());
    mScene->upload_entities(mCmd);
    mScene->update_rtas(mCmd);
    const std::vector<GpuEntity> entities = read<GpuEntity>(mScene->entity_buffer(), 3);
    // Entity 0 still holds the mark, so its record was not written again.
    EXPECT_EQ(std::memcmp(&entities[0], sentinel.data(), sentinel.size()), 0);
    EXPECT_EQ(entities[2].world.m[3][1], 1.0f);
    // Entity 1 keeps the x of 3 it was built with.
    EXPECT_EQ(entities[1].world.m[3][0], 3.0f);
}

// A move whose records could not be written fails that upload and goes up
// whole with the next one: the entity record and the top level's instance.
TEST_F(RenderingSceneTest, AMoveWhoseRecordsCouldNotBeWrittenGoesUpWithTheNextUpload) {
    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    for (uint32_t i = 0; i < 3; ++i) add_mesh_entity(*mInstance, box, float3(float(i) * 3, 0, 0));
    ASSERT_TRUE(mScene->build(*mInstance));
    ASSERT_TRUE(mScene->upload(queue(), mCmd));
    backend::reset_command_buffer(mCmd);
    // Each case fails one MapMemory call of upload_entities and names the line that must be logged
    // for it.
    const struct {
        const char* line;
        uint64_t mapping;  // of upload_entities: the instance records' first, the entities' second
    } cases[] = {{"The moved top-level instance records could not be written", 1},
                 {"The changed entity records could not be written", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case moves the box to its own height, 1 then 2, so the second case cannot pass on
        // the first case's data.
        const float y = float(c.mapping);
        mInstance->meshInstances[2]->position = float3(6, y, 0);
        ASSERT_TRUE(mScene->update(*mInstance, true));
        // The log is cleared after update so only lines from the failing upload are checked.
        log().clear();
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, c.mapping);
        EXPECT_FALSE(mScene->upload_entities(mCmd));
        vk_backend::reset_vulkan_call_faults();
        EXPECT_TRUE(log().contains(c.line));
        // update is not called again: the move stays pending, and the next upload must send both
        // the entity record and the top-level instance.
        run();
        EXPECT_TRUE(mScene->upload_entities(mCmd));
        EXPECT_TRUE(mScene->update_rtas(mCmd));
        const std::vector<GpuEntity> entities = read<GpuEntity>(mScene->entity_buffer(), 3);
        EXPECT_EQ(entities[2].world.m[3][1], y);
        const std::vector<TlasInstance> instances =
            read<TlasInstance>(backend::get_tlas_instance_buffer(mScene->get_tlas()), 3);
        // Top-level instance transforms are 3 x 4 with the translation in column 3, unlike the
        // entity's row-3 layout.
        EXPECT_EQ(instances[2].transform.matrix[1][3], y);
        // Entity 1 never moved, so its instance keeps its built x of 3.
        EXPECT_EQ(instances[1].transform.matrix[0][3], 3.0f);
    }
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// Checks that update rereads material properties from the live asset while texture and sampler
// slots stay as built.
TEST_F(RenderingSceneTest, UpdateRereadsMaterialsKeepingTheirTextureSlots) {
    MaterialAsset paint;
    paint.albedoTexture = mAssets->texture("paint.png", 2, 2, 0xFFFFFFFFu);
    paint.perceptualRoughness = 0.2f;
    const AssetRef paintRef = mAssets->material("paint", paint);
    const AssetRef strip = mAssets->mesh("strip", [&](MeshAsset& m) { fill_strip(m, 32, {64}, paintRef, 0); });
    MeshInstanceEntity* entity = add_mesh_entity(*mInstance, strip, float3(0, 0, 0));
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    // A copy of the built record, to compare slots against after the update.
    const GpuMaterial before = mScene->materials()[0];

    // The material asset changes in place, the instance does not move.
    auto* live = static_cast<MaterialAsset*>(Singleton<AssetDB>::get()->try_get_data(paintRef)->data);
    live->perceptualRoughness = 1.0f;
    live->albedoTexture = 0;  // texture slots are fixed at build
    entity->position = float3(0, 0, 0);
    // Nothing moved, so no top-level instances are flagged; only the material upload follows.
    ASSERT_TRUE(mScene->update(*mInstance, false));
    EXPECT_FALSE(mScene->rtas().has_moved_instances());
    mScene->upload_lights_and_materials(mCmd);
    const std::vector<GpuMaterial> materials = read<GpuMaterial>(mScene->material_buffer(), 1);
    EXPECT_EQ(gpu_material::get_roughness(materials[0]), 1.0f);
    // The cleared albedo texture is ignored: the slot picked at build stays.
    EXPECT_EQ(materials[0].albedoTexture, before.albedoTexture);
    EXPECT_EQ(materials[0].samplerSlot, before.samplerSlot);  // still the default sampler
    EXPECT_NE(before.samplerSlot, kGpuSlotNone);

    // Building over a built scene is reported and goes on.
    mScene->build(*mInstance);
    EXPECT_TRUE(log().has("RenderingScene::build: The rendering scene was rebuild with pre-existing data."));
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// A scene asset as the scene file would give it, through the scene instance to
// the device: primitives, a mesh and a dynamic mesh, three kinds of light, two
// cameras (one with a camera profile, lens distortion and a lookup table), an
// environment map, a splat field and keyframe animation.
TEST_F(RenderingSceneTest, WholeSceneFromItsSceneAsset) {
    // Box, sphere and plane meshes are registered before the scene is instantiated.
    mAssets->primitive("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    mAssets->primitive("sphere", [](MeshAsset& m) { generate_sphere_mesh(&m, 0.5f, 12); });
    mAssets->primitive("plane", [](MeshAsset& m) { generate_plane_mesh(&m, 10.0f, 10.0f); });
    const AssetRef strip = mAssets->mesh("model.obj", [](MeshAsset& m) { fill_strip(m, 32, {64}, 0, 0); });
    // The field lives on the stack and AssetDB points at it, so it must be released before the
    // test returns.
    GaussianField field(memory_globals::system_allocator());
    ASSERT_TRUE(field.splats.resize(10));
    AssetParams fieldParams;
    fieldParams.size = sizeof(GaussianField);
    fieldParams.data = &field;
    AssetDB& db = *Singleton<AssetDB>::get();
    const AssetRef fieldRef = db.acquire("splats.ply", EAssetType::GaussianField, kNoAssetVariant, fieldParams, 0, true);
    CameraProfileAsset profile;
    profile.lens.distortion.k1 = -0.05f;
    profile.lens.distortion.distortionLUT = mAssets->texture("camera_disto_lut:0000000000000001", 256, 1, 0);
    profile.colorManagement.toneMapper = EToneMapper::LUT;
    profile.colorManagement.lutURI = mAssets->texture("look.cube", 4, 4, 0xFF808080u, 4, EAssetType::LUT);

    SceneAsset scene(memory_globals::system_allocator());
    // Adds a primitive instance with a given uuid; uuid 2, the sphere, is the animation's target.
    auto primitive = [&](EPrimitiveType type, float3 position, uint64_t uuid) {
        InstanceAsset i;
        i.uuid = uuid;
        i.type = EInstanceType::Primitive;
        i.data.primitive.type = type;
        i.position = position;
        ASSERT_TRUE(scene.instanceArray.push_back(i));
    };
    primitive(EPrimitiveType::Box, float3(0, 0, 0), 1);
    primitive(EPrimitiveType::Sphere, float3(3, 0, 0), 2);
    primitive(EPrimitiveType::Plane, float3(0, -2, 0), 3);
    InstanceAsset model;
    model.type = EInstanceType::Mesh;
    model.data.mesh.uri = strip;
    model.position = float3(-40, 0, 0);
    // Only the albedo colour is overridden on the model instance.
    model.matOverride.set_properties(EMaterialProperty::AlbedoColor);
    model.matOverride.albedoColor = float4(0, 1, 0, 1);
    ASSERT_TRUE(scene.instanceArray.push_back(model));
    // A dynamic mesh with 200 vertices and 300 triangles, counted among the bottom-level
    // structures.
    InstanceAsset cloth;
    cloth.type = EInstanceType::DynamicMesh;
    cloth.data.dynamicMesh.numVertices = 200;
    cloth.data.dynamicMesh.numTriangles = 300;
    ASSERT_TRUE(scene.instanceArray.push_back(cloth));
    for (ELightType type : {ELightType::Directional, ELightType::Point, ELightType::Area}) {
        LightAsset light;
        light.type = type;
        ASSERT_TRUE(scene.lightArray.push_back(light));
    }
    // The plain camera comes first, so the profiled one is camera 1.
    CameraAsset plain;
    plain.uuid = 50;
    CameraAsset physical;
    physical.resolution = {640, 360};
    physical.cameraProfileURI = mAssets->profile("camera.json", profile);
    ASSERT_TRUE(scene.cameraArray.push_back(plain));
    ASSERT_TRUE(scene.cameraArray.push_back(physical));
    // One environment map and one light field with default values; the field then points at the
    // ten splats.
    ASSERT_TRUE(scene.envMapArray.resize(1));
    ASSERT_TRUE(scene.lightFieldArray.resize(1));
    scene.lightFieldArray[0].uri = fieldRef;
    // Three keyframes move the sphere from y = 0 to 2 to 4.
    AnimationAsset spin(memory_globals::system_allocator());
    spin.targetUUID = 2;
    for (float y : {0.0f, 2.0f, 4.0f}) {
        FrameAsset f;
        f.transform.position = float3(3, y, 0);
        ASSERT_TRUE(spin.frameArray.push_back(f));
    }
    ASSERT_TRUE(scene.animationArray.push_back(spin));

    Allocator* allocator = memory_globals::system_allocator();
    // Made through the allocator because unload_scene_instance frees it at the end.
    SceneInstance* instance = allocator->make_new<SceneInstance>(allocator);
    instantiate_scene(scene, *instance, float3(0, 0, 0), quaternion(), float3(1, 1, 1));
    // Five mesh instances: three primitives, the model and the dynamic mesh.
    ASSERT_EQ(instance->meshInstances.size(), 5u);
    ASSERT_EQ(instance->keyframes.frameCount, 3u);
    mScene->build(*instance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);

    EXPECT_EQ(mScene->rtas().blas_count(), 5u);  // four meshes and the dynamic one
    // Only the cloth instance is dynamic.
    EXPECT_EQ(mScene->rtas().dynamic_count(), 1u);
    EXPECT_EQ(mScene->splats().splat_count(), 10u);
    EXPECT_EQ(mScene->textures().lut_count(), 1u);
    // Camera 1 is the one with the profile, its distortion table and its LUT tone mapper.
    const GpuCamera& cam = mScene->cameras().get(1);
    EXPECT_EQ(cam.lutSlot, 0u);
    EXPECT_EQ(cam.distortionLutSlot, 0u);
    EXPECT_EQ(gpu_camera::get_tone_mapper(cam), 4u);
    EXPECT_GT(gpu_camera::get_fov_y(cam), 1.0471976f);  // widened by the lens
    EXPECT_EQ(mScene->lights().lights().size(), 3u);
    EXPECT_TRUE(log().has("Rendering Scene: Light type not supported."));

    // The sphere is animated upwards; the scene follows after an update.
    std::vector<float4> rays = {float4(3, 0, 5, 0), float4(0, 0, -1, 0), float4(3, 3, 5, 0), float4(0, 0, -1, 0)};
    expect_hits_match(rays);
    EXPECT_EQ(gpu_trace(rays)[0].instance, 1u);
    instance->apply_animation(0.015f);  // halfway between keyframes 1 and 2: y = 3
    ASSERT_TRUE(mScene->update(*instance, true));
    mScene->upload_entities(mCmd);
    mScene->update_rtas(mCmd);
    run();
    expect_hits_match(rays);
    const std::vector<Hit> hits = gpu_trace(rays);
    // After the animation the first ray misses the sphere and the second, at y = 3, hits it.
    EXPECT_NE(hits[0].instance, 1u);
    EXPECT_EQ(hits[1].instance, 1u);

    // The scene is cleared before the instance is unloaded and the field released, so it holds
    // nothing they own.
    mScene->clear();
    unload_scene_instance(instance);
    db.release(fieldRef, true);
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// A chain that repeats its 1 x 1 level, as the IBL maps of small sources come
// (4, 2, 1, 1, 1), reaches the device with the three levels a 4 x 4 texture
// has, each holding its own bytes, and without a validation message.
TEST_F(RenderingSceneTest, AChainRepeatingItsSmallestLevelUploadsTheLevelsItsSizeHas) {
    // The test owns the texture and deletes it after AssetDB releases it.
    TextureAsset* chain = memory_globals::system_allocator()->make_new<TextureAsset>(memory_globals::system_allocator());
    chain->format = ETextureFormat::RGBA8;
    chain->dimension = ETextureDimension::Tex2D;
    chain->width = chain->height = 4;
    chain->depthOrLayers = 1;
    chain->mips = 5;
    const uint32_t levelColour[5] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // Texel counts per level: 4 x 4, 2 x 2, then three 1 x 1 levels.
    const uint32_t levelTexels[5] = {16, 4, 1, 1, 1};
    // Levels are appended one after another, each texel as the four bytes of its colour word in
    // memory order.
    for (uint32_t level = 0; level < 5; ++level) {
        for (uint32_t t = 0; t < levelTexels[level]; ++t) {
            const uint8_t* c = reinterpret_cast<const uint8_t*>(&levelColour[level]);
            for (uint32_t k = 0; k < 4; ++k) ASSERT_TRUE(chain->bytes.push_back(c[k]));
        }
    }
    AssetParams params;
    params.size = sizeof(TextureAsset);
    params.data = chain;
    AssetDB& db = *Singleton<AssetDB>::get();
    const AssetRef chainRef = db.acquire("mem:chain", EAssetType::Texture, kNoAssetVariant, params, 0, true);
    MaterialAsset lit;
    lit.albedoTexture = chainRef;
    const AssetRef litRef = mAssets->material("lit", lit);
    const AssetRef strip = mAssets->mesh("strip", [&](MeshAsset& m) { fill_strip(m, 32, {64}, litRef, 0); });
    add_mesh_entity(*mInstance, strip, float3(0, 0, 0));
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);

    ASSERT_EQ(mScene->textures().texture_count(), 1u);
    Texture* texture = mScene->textures().textures_2d()[0];
    ASSERT_NE(texture, nullptr);
    // Only the levels a 4 x 4 texture has reach the device: 4, 2 and 1.
    EXPECT_EQ(texture->mips, 3u);
    for (uint32_t level = 0; level < 3; ++level) {
        // A readback buffer of four bytes per texel for this level.
        GraphicsBuffer* out = buffer(levelTexels[level] * 4, EGraphicsBufferType::Readback);
        backend::cmdb_copy_texture_to_buffer(mCmd, texture, level, out, 0);
        run();
        const auto* texels = static_cast<const uint32_t*>(backend::map_buffer(out));
        ASSERT_NE(texels, nullptr);
        for (uint32_t t = 0; t < levelTexels[level]; ++t) EXPECT_EQ(texels[t], levelColour[level]) << level << " " << t;
        backend::unmap_buffer(out);
    }
    // Clear before release, and delete only after AssetDB lets go of the pointer.
    mScene->clear();
    db.release(chainRef, true);
    memory_globals::system_allocator()->make_delete(chain);
}

// Each heap request of a build fails in turn: the build either gives the
// records of an unfailed one or is refused with a line, and after a clear the
// same scene builds those records again.
TEST_F(RenderingSceneTest, ABuildWithoutMemoryIsRefusedAndTheNextOneMatches) {
    // A scene with every kind of record: textured material, override, two meshes, a dynamic mesh,
    // a light and a camera.
    MaterialAsset red;
    red.albedoTexture = mAssets->texture("red.png", 2, 2, 0xFF0000FFu);
    const AssetRef redRef = mAssets->material("red", red);
    MaterialAsset metal;
    metal.set_properties(EMaterialProperty::Metalness);
    metal.metalness = 0.5f;
    const AssetRef overrideRef = mAssets->material("override", metal);
    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    const AssetRef strip = mAssets->mesh("strip", [&](MeshAsset& m) { fill_strip(m, 64, {40, 88}, redRef, 0); });
    add_mesh_entity(*mInstance, box, float3(0, 0, 0));
    add_mesh_entity(*mInstance, box, float3(3, 0, 0))->materialOverride = overrideRef;
    add_mesh_entity(*mInstance, strip, float3(-3, 0, 0));
    add_dynamic_entity(*mInstance, 200, 20);
    LightEntity* sun = mInstance->allocator->make_new<LightEntity>();
    ASSERT_TRUE(mInstance->add_light(sun));
    ASSERT_TRUE(mInstance->add_camera(mInstance->allocator->make_new<CameraEntity>()));

    // Every CPU record of the scene, byte for byte.
    const auto records = [](const RenderingScene& scene) {
        std::vector<uint8_t> out;
        const auto put = [&out](const void* data, size_t bytes) {
            const uint8_t* first = static_cast<const uint8_t*>(data);
            // Empty records are skipped since their data pointer may be null.
            if (bytes) out.insert(out.end(), first, first + bytes);
        };
        put(scene.vertices().data(), scene.vertex_count() * sizeof(MeshVertex));
        put(scene.meshlet_words().data(), scene.meshlet_words().size() * sizeof(uint32_t));
        put(scene.instances().data(), scene.instance_count() * sizeof(GpuInstance));
        put(scene.entities().data(), scene.entity_count() * sizeof(GpuEntity));
        put(scene.materials().data(), scene.material_count() * sizeof(GpuMaterial));
        return out;
    };
    // A fresh scene built with its nth heap request failed (0: none), and its
    // records; a refused build is cleared and built again first.
    const auto build_failing = [&](uint64_t nth, uint64_t* requests, std::vector<uint8_t>& out) {
        RenderingScene scene(memory_globals::system_allocator());
        scene.init(device());
        scene.clear();
        // 0 fails no request; n fails the nth heap request of this build.
        heap_faults::fail_heap_allocation(nth);
        const bool built = scene.build(*mInstance);
        // The request count is read before reset, and only asked for by the unfailed pass; it
        // bounds the loop below.
        if (requests) *requests = heap_faults::heap_allocation_count();
        heap_faults::reset();
        // A refused build must leave the scene in a state clear can recover, and the second build
        // must succeed.
        if (!built) {
            scene.clear();
            EXPECT_TRUE(scene.build(*mInstance));
        }
        out = records(scene);
        scene.shutdown();
        return built;
    };
    uint64_t requests = 0;
    std::vector<uint8_t> whole;
    ASSERT_TRUE(build_failing(0, &requests, whole));
    ASSERT_GT(requests, 0u);
    // Every heap request of the build is failed once, from the first to the last.
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        log().clear();
        std::vector<uint8_t> built;
        if (!build_failing(n, nullptr, built)) {
            // A refusal must log at least one line under one of the subsystems the build goes
            // through.
            size_t refusals = 0;
            for (const char* tag : {"RenderingScene", "SceneLights", "CameraSet", "Texture Manager"})
                refusals += log().texts(tag).size();
            EXPECT_GT(refusals, 0u);
        }
        // Whether refused or not, the records must match the unfailed build.
        EXPECT_TRUE(built == whole);
        // No failed array or hash-map assertion may show up while handling the failure.
        EXPECT_FALSE(log().contains("i < mSize"));
        EXPECT_FALSE(log().contains("mSize > 0"));
        EXPECT_FALSE(log().contains("the hash map could not grow"));
    }
}

}  // namespace
}  // namespace qel::test
