/*
 * Tests the scene JSON writer and reader around SceneAsset: record defaults, enumeration texts,
 * writer output against a golden file and against the generic document writer, refusal of
 * non-finite numbers, file replacement, scenes larger than scratch memory, and how leniently the
 * reader treats malformed input. build_golden_scene makes in code the records that the golden file
 * holds, and expect_same_scene compares two scenes field by field. Together they check writer and
 * reader against the file and against each other through round trips. The tests read the shared
 * log to check which warnings and errors each operation emits, and one injects heap failures into
 * every allocation of a read in turn.
 */
#include "asset_db/scene_json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "asset_db/json.h"
#include "asset_db/scene_asset.h"
#include "asset_test_env.h"
#include "core/file_utils.h"
#include "core/heap_faults.h"
#include "core/linear_allocator.h"
#include "core/memory_globals.h"
#include "core/string_cache.h"

namespace {

using asset_test::AssetTest;
using asset_test::data_path;
using asset_test::read_all;
using asset_test::TempDir;
using namespace qel;

// Interns text in the process string cache; the same text always gives the same id, so ids built
// here compare equal to those the reader interns.
StringId id(const char* text) { return intern_string(text); }

// Sets the low seventeen bits, as many bits as there are properties that expect_same_material
// checks.
constexpr uint32_t kAllProperties = 0x1FFFFu;

// The scene that data/scene_golden.json describes, key for key.
void build_golden_scene(SceneAsset& scene) {
    scene.rootFolder = id("assets");

    // emplace_back appends a default record and returns it, or null when the array cannot grow.
    InstanceAsset* floor = scene.instanceArray.emplace_back();
    ASSERT_NE(floor, nullptr);
    floor->uuid = 1;
    floor->name = id("floor");
    floor->position = float3(0, -1, 0);
    floor->scale = float3(10, 1, 10);
    floor->type = EInstanceType::Primitive;
    floor->data.primitive.type = EPrimitiveType::Box;
    // Each call adds one property bit; only flagged fields go into material_override.
    floor->matOverride.set_properties(EMaterialProperty::AlbedoColor);
    floor->matOverride.set_properties(EMaterialProperty::PerceptualRoughness);
    floor->matOverride.albedoColor = float4(0.5f, 0.5f, 0.5f, 1.0f);
    floor->matOverride.perceptualRoughness = 0.75f;

    InstanceAsset* cloth = scene.instanceArray.emplace_back();
    ASSERT_NE(cloth, nullptr);
    cloth->uuid = 2;
    cloth->name = id("cloth");
    cloth->position = float3(1, 2, 3);
    cloth->type = EInstanceType::DynamicMesh;
    cloth->data.dynamicMesh.numVertices = 100;
    cloth->data.dynamicMesh.numTriangles = 180;
    cloth->data.dynamicMesh.dynamicConnectivity = true;

    InstanceAsset* robot = scene.instanceArray.emplace_back();
    ASSERT_NE(robot, nullptr);
    robot->uuid = 3;
    robot->name = id("robot");
    robot->rotation = quaternion(0.5f, 0.5f, 0.5f, 0.5f);
    robot->smooth = true;
    robot->convertAxis = true;
    robot->data.mesh.uri = id("meshes/robot.gltf");
    // Sets every property bit and moves every field off its default, so each override key is
    // written; type stays at its default, Mesh, with the uri in the mesh slot.
    MaterialAsset& m = robot->matOverride;
    m.properties = kAllProperties;
    m.opacity = EMaterialOpacity::Transparent;
    m.clipping = EMaterialClipping::On;
    m.sidedness = EMaterialSidedness::Double;
    m.normalMode = ENormalMode::Mirror;
    m.features = EMaterialFeatures::Anisotropy;
    m.albedoColor = float4(1.0f, 0.5f, 0.25f, 0.5f);
    m.emission = float3(0, 0, 1);
    m.perceptualRoughness = 0.25f;
    m.metalness = 1.0f;
    m.cutOff = 0.5f;
    m.anisotropy = 0.5f;
    m.uvScale = float2(2, 2);
    m.albedoTexture = id("tex/a.png");
    m.normalTexture = id("tex/n.png");
    m.armTexture = id("tex/arm.png");
    // An emission texture of 0 with its bit set checks that an empty id is still written and read
    // as a flagged property.
    m.emissionTexture = 0;
    m.sampler = id("linear_wrap");

    InstanceAsset* sub = scene.instanceArray.emplace_back();
    ASSERT_NE(sub, nullptr);
    sub->uuid = 4;
    sub->type = EInstanceType::SubScene;
    // The sub-scene uri shares the slot with the mesh uri.
    sub->data.subScene.uri = id("sub/scene.json");

    CameraAsset* camera = scene.cameraArray.emplace_back();
    ASSERT_NE(camera, nullptr);
    camera->uuid = 10;
    camera->position = float3(0, 1, 5);
    camera->resolution = uint2{640, 480};
    camera->nearPlane = 0.5f;
    camera->farPlane = 1000.0f;
    camera->spp = 4;
    camera->denoise = true;
    camera->antiAliasing = EAntiAliasing::SMAA;
    camera->cameraProfileURI = id("profiles/cam.json");
    // A second camera left entirely at its defaults.
    ASSERT_NE(scene.cameraArray.emplace_back(), nullptr);

    LightAsset* sun = scene.lightArray.emplace_back();
    ASSERT_NE(sun, nullptr);
    sun->uuid = 20;
    sun->type = ELightType::Directional;
    sun->intensity = 2.0f;
    sun->data.directional.direction = float3(0, -1, 0);
    LightAsset* bulb = scene.lightArray.emplace_back();
    ASSERT_NE(bulb, nullptr);
    bulb->uuid = 21;
    bulb->type = ELightType::Point;
    bulb->color = float3(1.0f, 0.5f, 0.25f);
    bulb->intensity = 100.0f;
    bulb->shadow = false;
    bulb->unit = ELightUnit::Lumen;
    bulb->data.point.position = float3(1, 2, 3);
    bulb->data.point.range = 10.0f;
    LightAsset* spot = scene.lightArray.emplace_back();
    ASSERT_NE(spot, nullptr);
    spot->uuid = 22;
    spot->type = ELightType::Spot;
    spot->intensity = 50.0f;
    spot->unit = ELightUnit::Candela;
    spot->data.spot.position = float3(0, 4, 0);
    spot->data.spot.direction = float3(0, -1, 0);
    spot->data.spot.range = 20.0f;
    spot->data.spot.outerAngle = 45.0f;
    spot->data.spot.innerAngle = 30.0f;
    LightAsset* panel = scene.lightArray.emplace_back();
    ASSERT_NE(panel, nullptr);
    panel->uuid = 23;
    panel->type = ELightType::Area;
    panel->intensity = 5.0f;
    panel->unit = ELightUnit::Nit;
    panel->data.area.position = float3(0, 3, 0);
    panel->data.area.rotation = quaternion(0, 0, 0, 1);
    panel->data.area.range = 8.0f;
    // A light with no type: the writer emits no "type" for it, and the reader drops such entries,
    // which is why the readers below shrink lightArray to four.
    LightAsset* unset = scene.lightArray.emplace_back();
    ASSERT_NE(unset, nullptr);
    unset->uuid = 24;
    unset->unit = ELightUnit::EV100;

    EnvironmentMapAsset* sky = scene.envMapArray.emplace_back();
    ASSERT_NE(sky, nullptr);
    sky->uuid = 30;
    sky->rotation = 90.0f;
    sky->multiplier = 1.5f;
    sky->parallax = EEnvMapParallax::Box;
    sky->parallax_box_extent = float3(10, 5, 10);
    sky->parallax_box_capture_origin = float3(0, 1, 0);
    sky->parallax_box_world_position = float3(0, 2.5f, 0);
    sky->texture = id("env/sky.hdr");
    // Only the layout differs from the defaults.
    EnvironmentMapAsset* cross = scene.envMapArray.emplace_back();
    ASSERT_NE(cross, nullptr);
    cross->uuid = 31;
    cross->layout = EEnvMapLayout::HorizontalCross;

    AnimationAsset* move = scene.animationArray.emplace_back();
    ASSERT_NE(move, nullptr);
    move->uuid = 40;
    move->targetUUID = 3;
    move->type = EAnimationType::Transform;
    // Two default frames; only the second is changed, so the first checks that default frames
    // survive too.
    ASSERT_TRUE(move->frameArray.resize(2));
    move->frameArray[1].timeStamp = 0.5f;
    move->frameArray[1].transform.position = float3(0, 1, 0);
    move->frameArray[1].transform.rotation = quaternion(0, 1, 0, 0);
    // An animation with no type and no frames.
    AnimationAsset* idle = scene.animationArray.emplace_back();
    ASSERT_NE(idle, nullptr);
    idle->uuid = 41;

    LightFieldAsset* plant = scene.lightFieldArray.emplace_back();
    ASSERT_NE(plant, nullptr);
    plant->uuid = 50;
    plant->uri = id("splats/plant.ply");
    plant->position = float3(1, 0, 0);
    plant->scale = float3(2, 2, 2);
    LightFieldAsset* room = scene.lightFieldArray.emplace_back();
    ASSERT_NE(room, nullptr);
    room->uuid = 51;
    room->uri = id("grids/room.bin");
    room->type = ELightFieldType::SparseGrid;
}

// Positions and scales must survive exactly, so components are compared with EXPECT_EQ.
void expect_eq(float3 a, float3 b, const char* what) {
    EXPECT_EQ(a.x, b.x) << what;
    EXPECT_EQ(a.y, b.y) << what;
    EXPECT_EQ(a.z, b.z) << what;
}

// Rotations are compared within a few ULPs because the reader normalises them: (0,0,0,2) comes
// back as (0,0,0,1).
void expect_eq(quaternion a, quaternion b, const char* what) {
    EXPECT_FLOAT_EQ(a.x, b.x) << what;
    EXPECT_FLOAT_EQ(a.y, b.y) << what;
    EXPECT_FLOAT_EQ(a.z, b.z) << what;
    EXPECT_FLOAT_EQ(a.w, b.w) << what;
}

// Only the bits must match exactly; field values are compared only where a's bit is set, because
// unflagged fields are never written and may hold anything after a read.
void expect_same_material(const MaterialAsset& a, const MaterialAsset& b) {
    EXPECT_EQ(a.properties, b.properties);
    auto has = [&](EMaterialProperty bit) { return a.has_properties(bit); };
    if (has(EMaterialProperty::Opacity)) {
        EXPECT_EQ(a.opacity, b.opacity);
    }
    if (has(EMaterialProperty::Clipping)) {
        EXPECT_EQ(a.clipping, b.clipping);
    }
    if (has(EMaterialProperty::Sidedness)) {
        EXPECT_EQ(a.sidedness, b.sidedness);
    }
    if (has(EMaterialProperty::NormalMode)) {
        EXPECT_EQ(a.normalMode, b.normalMode);
    }
    if (has(EMaterialProperty::Features)) {
        EXPECT_EQ(a.features, b.features);
    }
    if (has(EMaterialProperty::AlbedoColor)) {
        EXPECT_EQ(a.albedoColor.x, b.albedoColor.x);
        EXPECT_EQ(a.albedoColor.y, b.albedoColor.y);
        EXPECT_EQ(a.albedoColor.z, b.albedoColor.z);
        EXPECT_EQ(a.albedoColor.w, b.albedoColor.w);
    }
    if (has(EMaterialProperty::Emission)) {
        expect_eq(a.emission, b.emission, "emission");
    }
    if (has(EMaterialProperty::PerceptualRoughness)) {
        EXPECT_EQ(a.perceptualRoughness, b.perceptualRoughness);
    }
    if (has(EMaterialProperty::Metalness)) {
        EXPECT_EQ(a.metalness, b.metalness);
    }
    if (has(EMaterialProperty::CutOffValue)) {
        EXPECT_EQ(a.cutOff, b.cutOff);
    }
    if (has(EMaterialProperty::Anisotropy)) {
        EXPECT_EQ(a.anisotropy, b.anisotropy);
    }
    if (has(EMaterialProperty::UVScale)) {
        EXPECT_EQ(a.uvScale.x, b.uvScale.x);
        EXPECT_EQ(a.uvScale.y, b.uvScale.y);
    }
    if (has(EMaterialProperty::AlbedoTexture)) {
        EXPECT_EQ(a.albedoTexture, b.albedoTexture);
    }
    if (has(EMaterialProperty::NormalTexture)) {
        EXPECT_EQ(a.normalTexture, b.normalTexture);
    }
    if (has(EMaterialProperty::ArmTexture)) {
        EXPECT_EQ(a.armTexture, b.armTexture);
    }
    if (has(EMaterialProperty::EmissionTexture)) {
        EXPECT_EQ(a.emissionTexture, b.emissionTexture);
    }
    if (has(EMaterialProperty::Sampler)) {
        EXPECT_EQ(a.sampler, b.sampler);
    }
}

// Every stored field of `a` equals the one of `b` (rotations up to rounding).
void expect_same_scene(const SceneAsset& a, const SceneAsset& b) {
    EXPECT_EQ(a.rootFolder, b.rootFolder);
    ASSERT_EQ(a.instanceArray.size(), b.instanceArray.size());
    for (uint32_t i = 0; i < a.instanceArray.size(); ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        const InstanceAsset& x = a.instanceArray[i];
        const InstanceAsset& y = b.instanceArray[i];
        EXPECT_EQ(x.uuid, y.uuid);
        EXPECT_EQ(x.name, y.name);
        expect_eq(x.position, y.position, "position");
        expect_eq(x.rotation, y.rotation, "rotation");
        expect_eq(x.scale, y.scale, "scale");
        EXPECT_EQ(x.type, y.type);
        switch (x.type) {
            case EInstanceType::Primitive: EXPECT_EQ(x.data.primitive.type, y.data.primitive.type); break;
            case EInstanceType::DynamicMesh:
                EXPECT_EQ(x.data.dynamicMesh.numVertices, y.data.dynamicMesh.numVertices);
                EXPECT_EQ(x.data.dynamicMesh.numTriangles, y.data.dynamicMesh.numTriangles);
                EXPECT_EQ(x.data.dynamicMesh.dynamicConnectivity, y.data.dynamicMesh.dynamicConnectivity);
                break;
            // Mesh, sub-scene and any other type all compare the shared uri slot.
            default: EXPECT_EQ(x.data.mesh.uri, y.data.mesh.uri); break;
        }
        expect_same_material(x.matOverride, y.matOverride);
        EXPECT_EQ(x.enabled, y.enabled);
        EXPECT_EQ(x.smooth, y.smooth);
        EXPECT_EQ(x.convertAxis, y.convertAxis);
    }
    ASSERT_EQ(a.cameraArray.size(), b.cameraArray.size());
    for (uint32_t i = 0; i < a.cameraArray.size(); ++i) {
        SCOPED_TRACE("camera " + std::to_string(i));
        const CameraAsset& x = a.cameraArray[i];
        const CameraAsset& y = b.cameraArray[i];
        EXPECT_EQ(x.uuid, y.uuid);
        expect_eq(x.position, y.position, "position");
        expect_eq(x.rotation, y.rotation, "rotation");
        EXPECT_EQ(x.resolution.x, y.resolution.x);
        EXPECT_EQ(x.resolution.y, y.resolution.y);
        EXPECT_EQ(x.nearPlane, y.nearPlane);
        EXPECT_EQ(x.farPlane, y.farPlane);
        EXPECT_EQ(x.spp, y.spp);
        EXPECT_EQ(x.denoise, y.denoise);
        EXPECT_EQ(x.antiAliasing, y.antiAliasing);
        EXPECT_EQ(x.cameraProfileURI, y.cameraProfileURI);
    }
    ASSERT_EQ(a.lightArray.size(), b.lightArray.size());
    for (uint32_t i = 0; i < a.lightArray.size(); ++i) {
        SCOPED_TRACE("light " + std::to_string(i));
        const LightAsset& x = a.lightArray[i];
        const LightAsset& y = b.lightArray[i];
        EXPECT_EQ(x.uuid, y.uuid);
        EXPECT_EQ(x.type, y.type);
        expect_eq(x.color, y.color, "color");
        EXPECT_EQ(x.intensity, y.intensity);
        EXPECT_EQ(x.unit, y.unit);
        EXPECT_EQ(x.shadow, y.shadow);
        // A light of no kind compares no kind part.
        switch (x.type) {
            case ELightType::Directional:
                expect_eq(x.data.directional.direction, y.data.directional.direction, "direction");
                break;
            case ELightType::Point:
                expect_eq(x.data.point.position, y.data.point.position, "position");
                EXPECT_EQ(x.data.point.range, y.data.point.range);
                break;
            case ELightType::Spot:
                expect_eq(x.data.spot.position, y.data.spot.position, "position");
                expect_eq(x.data.spot.direction, y.data.spot.direction, "direction");
                EXPECT_EQ(x.data.spot.range, y.data.spot.range);
                EXPECT_EQ(x.data.spot.outerAngle, y.data.spot.outerAngle);
                EXPECT_EQ(x.data.spot.innerAngle, y.data.spot.innerAngle);
                break;
            case ELightType::Area:
                expect_eq(x.data.area.position, y.data.area.position, "position");
                expect_eq(x.data.area.rotation, y.data.area.rotation, "rotation");
                EXPECT_EQ(x.data.area.range, y.data.area.range);
                EXPECT_EQ(x.data.area.shape, y.data.area.shape);
                break;
        }
    }
    ASSERT_EQ(a.envMapArray.size(), b.envMapArray.size());
    for (uint32_t i = 0; i < a.envMapArray.size(); ++i) {
        SCOPED_TRACE("environment map " + std::to_string(i));
        const EnvironmentMapAsset& x = a.envMapArray[i];
        const EnvironmentMapAsset& y = b.envMapArray[i];
        EXPECT_EQ(x.uuid, y.uuid);
        EXPECT_EQ(x.rotation, y.rotation);
        EXPECT_EQ(x.multiplier, y.multiplier);
        expect_eq(x.tint, y.tint, "tint");
        EXPECT_EQ(x.layout, y.layout);
        EXPECT_EQ(x.texture, y.texture);
        EXPECT_EQ(x.parallax, y.parallax);
        expect_eq(x.parallax_box_extent, y.parallax_box_extent, "extent");
        expect_eq(x.parallax_box_capture_origin, y.parallax_box_capture_origin, "capture origin");
        expect_eq(x.parallax_box_world_position, y.parallax_box_world_position, "world position");
    }
    ASSERT_EQ(a.animationArray.size(), b.animationArray.size());
    for (uint32_t i = 0; i < a.animationArray.size(); ++i) {
        SCOPED_TRACE("animation " + std::to_string(i));
        const AnimationAsset& x = a.animationArray[i];
        const AnimationAsset& y = b.animationArray[i];
        EXPECT_EQ(x.uuid, y.uuid);
        EXPECT_EQ(x.targetUUID, y.targetUUID);
        EXPECT_EQ(x.type, y.type);
        ASSERT_EQ(x.frameArray.size(), y.frameArray.size());
        for (uint32_t j = 0; j < x.frameArray.size(); ++j) {
            EXPECT_EQ(x.frameArray[j].timeStamp, y.frameArray[j].timeStamp);
            expect_eq(x.frameArray[j].transform.position, y.frameArray[j].transform.position, "frame position");
            expect_eq(x.frameArray[j].transform.rotation, y.frameArray[j].transform.rotation, "frame rotation");
        }
    }
    ASSERT_EQ(a.lightFieldArray.size(), b.lightFieldArray.size());
    for (uint32_t i = 0; i < a.lightFieldArray.size(); ++i) {
        SCOPED_TRACE("light field " + std::to_string(i));
        const LightFieldAsset& x = a.lightFieldArray[i];
        const LightFieldAsset& y = b.lightFieldArray[i];
        EXPECT_EQ(x.uuid, y.uuid);
        EXPECT_EQ(x.uri, y.uri);
        EXPECT_EQ(x.type, y.type);
        expect_eq(x.position, y.position, "position");
        expect_eq(x.rotation, y.rotation, "rotation");
        expect_eq(x.scale, y.scale, "scale");
        expect_eq(x.tint, y.tint, "tint");
    }
}

class SceneJsonTest : public AssetTest {
protected:
    // Writes the scene and returns the text. A failed write is reported but still returns whatever
    // out held.
    std::string write(const SceneAsset& scene, bool pretty) {
        String out(allocator());
        EXPECT_TRUE(write_scene_json(scene, out, pretty));
        return out.c_str();
    }
    // Passes the length, so the text needs no terminator and may contain embedded bytes.
    bool read(const std::string& text, SceneAsset& scene) { return import_scene_json(text.data(), text.size(), scene); }
    size_t warnings(const char* tag, const char* text) {
        size_t n = 0;
        // Each line that matches level, tag and text adds 1.
        for (const auto& l : log.lines) n += l.level == LOG_WARNING && l.tag == tag && l.text == text;
        return n;
    }
};

// ---- records -------------------------------------------------------------------

TEST_F(SceneJsonTest, AppendedRecordsHoldTheirDefaults) {
    SceneAsset scene(allocator());
    // All ones marks a scene whose version was never read; a read that refuses the version leaves
    // it so.
    EXPECT_EQ(scene.version, 0xFFFFFFFFu);
    EXPECT_EQ(scene.rootFolder, 0u);

    InstanceAsset* instance = scene.instanceArray.emplace_back();
    ASSERT_NE(instance, nullptr);
    // Every record starts with the unset uuid, which the writer emits as 18446744073709551615.
    EXPECT_EQ(instance->uuid, kUnsetUuid);
    EXPECT_EQ(instance->type, EInstanceType::Mesh);
    EXPECT_EQ(instance->data.mesh.uri, 0u);
    EXPECT_TRUE(instance->enabled);
    EXPECT_FALSE(instance->smooth);
    EXPECT_EQ(instance->rotation.w, 1.0f);
    EXPECT_EQ(instance->scale.y, 1.0f);
    EXPECT_EQ(instance->matOverride.properties, 0u);
    EXPECT_EQ(instance->matOverride.albedoColor.w, 1.0f);
    EXPECT_EQ(instance->matOverride.perceptualRoughness, 1.0f);
    EXPECT_EQ(instance->matOverride.cutOff, 0.5f);
    EXPECT_EQ(instance->matOverride.uvScale.y, 1.0f);
    // Mesh and sub-scene share the uri slot.
    instance->data.mesh.uri = 42;
    instance->type = EInstanceType::SubScene;
    EXPECT_EQ(instance->data.subScene.uri, 42u);

    LightAsset* light = scene.lightArray.emplace_back();
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->type, kLightTypeUnset);
    EXPECT_EQ(light->intensity, 1.0f);
    EXPECT_EQ(light->unit, ELightUnit::Lux);
    EXPECT_TRUE(light->shadow);
    EXPECT_EQ(light->color.z, 1.0f);
    // The first float3 of the light's union defaults to (0,1,0) and shows through whichever kind
    // is read. The area rotation's w is 0, not the identity quaternion's 1.
    expect_eq(light->data.directional.direction, float3(0, 1, 0), "first float3");
    EXPECT_EQ(light->data.area.rotation.w, 0.0f);
    EXPECT_EQ(light->data.area.shape, EAreaShape::Rectangle);
    EXPECT_EQ(light->data.spot.innerAngle, 0.0f);

    CameraAsset* camera = scene.cameraArray.emplace_back();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->resolution.x, 256u);
    EXPECT_EQ(camera->nearPlane, 0.1f);
    EXPECT_EQ(camera->farPlane, 100.0f);
    EXPECT_EQ(camera->spp, 1u);

    EnvironmentMapAsset* envMap = scene.envMapArray.emplace_back();
    ASSERT_NE(envMap, nullptr);
    EXPECT_EQ(envMap->multiplier, 1.0f);
    EXPECT_EQ(envMap->layout, EEnvMapLayout::LongLat);
    EXPECT_EQ(envMap->parallax, EEnvMapParallax::Off);

    ASSERT_TRUE(scene.animationArray.resize(1));
    EXPECT_EQ(scene.animationArray[0].type, kAnimationTypeUnset);
    EXPECT_EQ(scene.animationArray[0].targetUUID, kUnsetUuid);
    // New animations build their frame arrays on the scene's allocator.
    EXPECT_EQ(&scene.animationArray[0].frameArray.allocator(), allocator());

    LightFieldAsset* field = scene.lightFieldArray.emplace_back();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->type, ELightFieldType::GaussianField);
    EXPECT_EQ(field->tint.x, 1.0f);
}

// Three animations of twenty frames each. shrink(1) must destroy the last two, freeing their
// frames, rather than only lowering the count.
TEST_F(SceneJsonTest, ShrinkingAnimationsFreesTheirFrames) {
    SceneAsset scene(allocator());
    ASSERT_TRUE(scene.animationArray.resize(3));
    for (AnimationAsset& animation : scene.animationArray) ASSERT_TRUE(animation.frameArray.resize(20));
    const uint64_t withFrames = memory_globals::allocated_bytes();
    scene.animationArray.shrink(1);
    EXPECT_LT(memory_globals::allocated_bytes(), withFrames);
    // Growing again gives fresh elements with no frames, while element 0 keeps its twenty.
    ASSERT_TRUE(scene.animationArray.resize(3));
    EXPECT_EQ(scene.animationArray[1].frameArray.size(), 0u);
    EXPECT_EQ(scene.animationArray[0].frameArray.size(), 20u);
    // The leak check at the end of the test covers the rest.
}

TEST_F(SceneJsonTest, EnumerationTexts) {
    EXPECT_STREQ(instance_type_to_string(EInstanceType::DynamicMesh), "dynamic_mesh");
    EXPECT_STREQ(instance_type_to_string(EInstanceType::SubScene), "subscene");
    EXPECT_STREQ(primitive_type_to_string(EPrimitiveType::Capsule), "capsule");
    EXPECT_STREQ(opacity_type_to_string(EMaterialOpacity::Transparent), "transparent");
    EXPECT_STREQ(normal_mode_to_string(ENormalMode::Off), "none");
    EXPECT_STREQ(anti_aliasing_type_to_string(EAntiAliasing::Off), "none");
    EXPECT_STREQ(anti_aliasing_type_to_string(EAntiAliasing::MSAA_8x), "msaa_8x");
    EXPECT_STREQ(light_units_type_to_string(ELightUnit::EV100), "ev100");
    EXPECT_STREQ(light_field_type_to_string(ELightFieldType::SparseGrid), "sparse_grid");
    // Known values log nothing.
    EXPECT_TRUE(log.lines.empty());

    const struct {
        const char* text;
        const char* message;
    } unknown[] = {
        {instance_type_to_string(static_cast<EInstanceType>(7)), "instance_type_to_string: Unkown instance type 7"},
        {primitive_type_to_string(static_cast<EPrimitiveType>(5)), "primitive_type_to_string: Unkown primitive type 5"},
        {opacity_type_to_string(static_cast<EMaterialOpacity>(2)), "opacity_type_to_string: Unkown opacity type 2"},
        {normal_mode_to_string(static_cast<ENormalMode>(3)), "normal_mode_to_string: Unkown normal mode 3"},
        {anti_aliasing_type_to_string(static_cast<EAntiAliasing>(6)),
         "anti_aliasing_type_to_string: Unkown anti aliasing type 6"},
        {light_units_type_to_string(static_cast<ELightUnit>(5)), "light_units_type_to_string: Unkown light units type 5"},
        {light_field_type_to_string(static_cast<ELightFieldType>(2)),
         "light_field_type_to_string: Unkown light field type 2"},
    };
    ASSERT_EQ(log.lines.size(), std::size(unknown));
    for (size_t i = 0; i < std::size(unknown); ++i) {
        EXPECT_STREQ(unknown[i].text, "unknown");
        EXPECT_EQ(log.lines[i].tag, "QEL][ASSERT_FAILURE");
        EXPECT_EQ(log.lines[i].level, LOG_ERROR);
        EXPECT_EQ(log.lines[i].text, unknown[i].message);
    }
}

// ---- writer --------------------------------------------------------------------

TEST_F(SceneJsonTest, WriterMatchesTheGoldenFile) {
    SceneAsset scene(allocator());
    // Builds the golden records and expects the pretty writer to reproduce the file byte for byte,
    // with nothing logged.
    ASSERT_NO_FATAL_FAILURE(build_golden_scene(scene));
    EXPECT_EQ(write(scene, true), read_all(data_path("scene_golden.json")));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(SceneJsonTest, CompactDefaultInstance) {
    SceneAsset scene(allocator());
    scene.version = 7;  // always written as 1
    ASSERT_NE(scene.instanceArray.emplace_back(), nullptr);
    // A default instance in compact form: the unset uuid as all ones, id 0 as "", and no bits as
    // an empty material_override. Every array key is present, even when empty.
    EXPECT_EQ(write(scene, false),
              "{\"version\":1,\"asset_root_path\":\"\",\"instance_array\":[{\"uuid\":18446744073709551615,"
              "\"name\":\"\",\"position\":[0.0,0.0,0.0],\"rotation\":[0.0,0.0,0.0,1.0],\"scale\":[1.0,1.0,1.0],"
              "\"smooth\":false,\"convert_axis\":false,\"instance_type\":\"mesh\",\"uri\":\"\","
              "\"material_override\":{}}],\"camera_array\":[],\"light_array\":[],\"environment_map_array\":[],"
              "\"animation_array\":[],\"light_field_array\":[]}");
}

// Instances of every kind, override and name (escapes, text the cache does not
// know) across several lookup batches: both layouts hold the bytes the
// document writer gives for the same values, and every name its instance's.
TEST_F(SceneJsonTest, InstancesOfEveryFormMatchTheDocumentWriter) {
    SceneAsset scene(allocator());
    // Names with quotes, backslashes, a newline, a control byte, UTF-8 and the empty string, so
    // escaping is exercised in instance names.
    const char* const names[] = {"plain", "quote \" and \\ back", "line\nbreak \x01", "caf\xC3\xA9", ""};
    for (uint32_t i = 0; i < 150; ++i) {
        InstanceAsset* instance = scene.instanceArray.emplace_back();
        ASSERT_NE(instance, nullptr);
        instance->uuid = 1000 + i;
        // Every eleventh instance (i % 11 == 10) gets an id the cache never interned; it is
        // written as "", and i = 10 reads back as the empty name.
        instance->name = i % 11 == 10 ? 0x1234567u + i : intern_string(names[i % 5]);
        instance->position = float3(0.5f * i, -1.25f, 1e6f);
        instance->rotation = quaternion(0.0f, 0.0f, 0.0f, 1.0f);
        instance->scale = float3(2.0f, 0.375f, 1.0f);
        instance->smooth = i % 2 == 0;
        instance->convertAxis = i % 3 == 0;
        switch (i % 4) {
            case 0:
                instance->type = EInstanceType::Primitive;
                // Primitive instances fall on multiples of four, so i % 5 over them (0, 4, 3, 2,
                // 1, ...) covers all five primitive kinds.
                instance->data.primitive.type = static_cast<EPrimitiveType>(i % 5);
                break;
            case 1:
                instance->type = EInstanceType::Mesh;
                // i % 8 == 1 (i = 1, 9, ...) gets the uri with a space; i % 8 == 5 gets the one
                // with quotes to escape.
                instance->data.mesh.uri = intern_string(i % 8 == 1 ? "models/a b.glb" : "models/\"odd\".glb");
                break;
            case 2:
                instance->type = EInstanceType::DynamicMesh;
                instance->data.dynamicMesh.numVertices = i;
                instance->data.dynamicMesh.numTriangles = 2 * i;
                break;
            default:
                instance->type = EInstanceType::SubScene;
                // A sub-scene set through the mesh slot, which it shares.
                instance->data.mesh.uri = intern_string("scenes/sub.json");
                break;
        }
        // Every seventh instance has one flagged override, so override objects alternate between
        // empty and one key.
        if (i % 7 == 0) {
            instance->matOverride.set_properties(EMaterialProperty::Metalness);
            instance->matOverride.metalness = 0.25f;
        }
    }
    const std::string compact = write(scene, false);
    const std::string pretty = write(scene, true);
    // The compact text is parsed into a document and rewritten by json_write in each layout; each
    // must equal this writer's own output for that layout, byte for byte.
    for (bool layout : {false, true}) {
        LinearAllocatorScope scope;
        JsonAllocator a(scope.allocator());
        JsonDocument d(&a);
        ASSERT_TRUE(json_parse_object(d, compact.data(), compact.size(), "test"));
        String expected(allocator());
        ASSERT_TRUE(json_write(d, layout, expected, "test"));
        EXPECT_EQ(layout ? pretty : compact, expected.c_str());
    }
    // Reads the pretty text back and checks that each name, type and property mask returns to its
    // own instance, across all 150.
    SceneAsset back(allocator());
    ASSERT_TRUE(read(pretty, back));
    ASSERT_EQ(back.instanceArray.size(), 150u);
    for (uint32_t i = 0; i < 150; ++i) {
        const char* name = i % 11 == 10 ? "" : names[i % 5];
        EXPECT_STREQ(lookup_string(back.instanceArray[i].name), name) << i;
        EXPECT_EQ(back.instanceArray[i].type, scene.instanceArray[i].type) << i;
        EXPECT_EQ(back.instanceArray[i].matOverride.properties, scene.instanceArray[i].matOverride.properties) << i;
    }
}

TEST_F(SceneJsonTest, WriterHandlesValuesWithoutText) {
    SceneAsset scene(allocator());
    InstanceAsset* odd = scene.instanceArray.emplace_back();
    ASSERT_NE(odd, nullptr);
    // An instance type with no text is written as "unknown", followed directly by
    // material_override with no uri.
    odd->type = static_cast<EInstanceType>(9);
    EnvironmentMapAsset* envMap = scene.envMapArray.emplace_back();
    ASSERT_NE(envMap, nullptr);
    envMap->layout = static_cast<EEnvMapLayout>(8);
    // A parallax value with no text is written as "none".
    envMap->parallax = static_cast<EEnvMapParallax>(3);
    LightFieldAsset* field = scene.lightFieldArray.emplace_back();
    ASSERT_NE(field, nullptr);
    field->type = static_cast<ELightFieldType>(4);
    const std::string text = write(scene, false);
    EXPECT_NE(text.find("\"instance_type\":\"unknown\",\"material_override\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"parallax\":\"none\",\"texture\":\"\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"uuid\":18446744073709551615,\"uri\":\"\""), std::string::npos) << text;
    // Only the instance type is reported; the others are simply left out.
    ASSERT_EQ(log.lines.size(), 1u);
    // Only the instance-type conversion logs; the other values produce no message.
    EXPECT_EQ(log.lines[0].text, "instance_type_to_string: Unkown instance type 9");
}

TEST_F(SceneJsonTest, NonFiniteValuesAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    SceneAsset scene(allocator());
    CameraAsset* camera = scene.cameraArray.emplace_back();
    ASSERT_NE(camera, nullptr);
    // One infinite float anywhere fails the write: the output keeps its old contents and the first
    // log line names the member.
    camera->farPlane = inf;
    String out(allocator(), "untouched");
    EXPECT_FALSE(write_scene_json(scene, out, true));
    EXPECT_STREQ(out.c_str(), "untouched");
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].text.find("\"far_plane\""), std::string::npos) << log.lines[0].text;

    // Through a file: the old file stays as it was and no temporary is left.
    TempDir dir;
    const std::string path = dir.file("scene.json");
    SceneAsset good(allocator());
    // A good file is written first so that the failed write can be compared against it.
    ASSERT_TRUE(write_scene_json_file(good, path.c_str(), true));
    const std::string before = read_all(path);
    SceneAsset bad(allocator());
    ASSERT_TRUE(bad.animationArray.resize(1));
    ASSERT_TRUE(bad.animationArray[0].frameArray.resize(1));
    // A NaN deep inside an animation frame must fail the file write as well.
    bad.animationArray[0].frameArray[0].transform.position.y = nan;
    EXPECT_FALSE(write_scene_json_file(bad, path.c_str(), true));
    EXPECT_EQ(read_all(path), before);
    Vector<String> files(allocator());
    ASSERT_TRUE(list_files_with_extension(dir.path.c_str(), files, nullptr));
    // One file in the directory means only the original scene.json is there.
    EXPECT_EQ(files.size(), 1u);
}

TEST_F(SceneJsonTest, FileWriteReplacesOrFailsCleanly) {
    TempDir dir;
    SceneAsset scene(allocator());
    ASSERT_NO_FATAL_FAILURE(build_golden_scene(scene));
    const std::string path = dir.file("scene.json");
    {
        // Existing contents longer than nothing, so a replaced file must not keep any of them.
        std::ofstream old(path);
        old << "old contents that are longer than nothing";
    }
    ASSERT_TRUE(::chmod(path.c_str(), 0640) == 0);
    ASSERT_TRUE(write_scene_json_file(scene, path.c_str(), true));
    EXPECT_EQ(read_all(path), read_all(data_path("scene_golden.json")));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The replaced file keeps the 0640 it was given before the write.
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its permissions
    // With umask 022, a new file created with 0666 gets 0666 & ~022 = 0644. The previous mask is
    // restored right after the write.
    const mode_t mask = ::umask(022);
    const std::string fresh = dir.file("fresh.json");
    ASSERT_TRUE(write_scene_json_file(scene, fresh.c_str(), false));
    ::umask(mask);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // a new file gets what the umask allows

    const std::string missing = dir.file("no/such/dir/scene.json");
    // A path whose directory does not exist fails, and the last log line names the path.
    EXPECT_FALSE(write_scene_json_file(scene, missing.c_str(), true));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines.back().text.find(missing), std::string::npos);
}

// Scenes and documents beyond the thread's 64 MiB scratch memory are written
// and read on the process allocator, and the scratch memory is left as it was.
TEST_F(SceneJsonTest, ScenesBeyondScratchMemoryAreWrittenAndRead) {
    SceneAsset scene(allocator());
    // 300000 default instances make pretty text larger than 64 MiB (64u << 20 = 67108864 bytes),
    // checked below.
    ASSERT_TRUE(scene.instanceArray.resize(300000));
    scene.instanceArray[299999].uuid = 7;
    // 3e-7f must come back bit for bit, even from the last element.
    scene.instanceArray[299999].position = float3(0.1f, -2.5f, 3e-7f);
    String out(allocator());
    // The scratch allocator's offset before and after each step shows that nothing was left on it.
    const uint32_t before = memory_globals::thread_linear_allocator()->offset();
    ASSERT_TRUE(write_scene_json(scene, out, true));
    EXPECT_GT(out.length(), 64u << 20);
    EXPECT_EQ(memory_globals::thread_linear_allocator()->offset(), before);

    SceneAsset read_back(allocator());
    ASSERT_TRUE(import_scene_json(out.c_str(), out.length(), read_back));
    ASSERT_EQ(read_back.instanceArray.size(), 300000u);
    EXPECT_EQ(read_back.instanceArray[299999].uuid, 7u);
    EXPECT_EQ(read_back.instanceArray[299999].position.z, 3e-7f);
    EXPECT_EQ(memory_globals::thread_linear_allocator()->offset(), before);

    // A document of many small values takes far more than its text.
    std::string text = "{\"junk\":[";
    text.reserve(10000020);
    for (int i = 0; i < 5000000; ++i) text += "0,";
    text += "0],\"camera_array\":[{}]}";
    SceneAsset other(allocator());
    EXPECT_TRUE(read(text, other));
    EXPECT_EQ(other.cameraArray.size(), 1u);
    EXPECT_EQ(log.count("LinearAllocator: linear allocator out of memory."), 0u);
    EXPECT_TRUE(log.lines.empty());
}

// ---- reader --------------------------------------------------------------------

TEST_F(SceneJsonTest, GoldenFileReadsBackIntoTheSameRecords) {
    SceneAsset expected(allocator());
    ASSERT_NO_FATAL_FAILURE(build_golden_scene(expected));
    SceneAsset scene(allocator());
    // Reading the golden file sets version 1 and must log nothing.
    ASSERT_TRUE(read(read_all(data_path("scene_golden.json")), scene));
    EXPECT_EQ(scene.version, 1u);
    expected.lightArray.shrink(4);  // the light of no kind has no "type" in the file
    expect_same_scene(expected, scene);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(SceneJsonTest, RoundTripKeepsEveryStoredField) {
    SceneAsset scene(allocator());
    ASSERT_NO_FATAL_FAILURE(build_golden_scene(scene));
    // Values that the file does not hold, or holds in another form.
    scene.instanceArray[0].enabled = false;
    scene.instanceArray[1].rotation = quaternion(0, 0, 0, 2);
    // The Features bit with default features does not come back, since expected keeps cloth's
    // properties without it.
    scene.instanceArray[1].matOverride.set_properties(EMaterialProperty::Features);
    // The area shape is not kept: it returns as Rectangle.
    scene.lightArray[3].data.area.shape = EAreaShape::Disc;
    // An out-of-range layout and light field type come back as their defaults, LongLat and
    // GaussianField.
    scene.envMapArray[1].layout = static_cast<EEnvMapLayout>(11);
    scene.lightFieldArray[1].type = static_cast<ELightFieldType>(5);

    for (bool pretty : {true, false}) {
        SceneAsset back(allocator());
        ASSERT_TRUE(read(write(scene, pretty), back));

        SceneAsset expected(allocator());
        ASSERT_NO_FATAL_FAILURE(build_golden_scene(expected));
        expected.instanceArray[1].rotation = quaternion(0, 0, 0, 1);  // normalised
        expected.lightArray.shrink(4);                                 // the light of no kind is dropped
        expected.envMapArray[1].layout = EEnvMapLayout::LongLat;
        expected.lightFieldArray[1].type = ELightFieldType::GaussianField;
        expect_same_scene(expected, back);
        EXPECT_TRUE(back.instanceArray[0].enabled);
        EXPECT_EQ(back.lightArray[3].data.area.shape, EAreaShape::Rectangle);
        // An animation written without a type stays unset when read.
        EXPECT_EQ(back.animationArray[1].type, kAnimationTypeUnset);
    }
}

TEST_F(SceneJsonTest, VersionAndRootRules) {
    const struct {
        const char* text;
        bool ok;
        uint32_t version;
    } cases[] = {
        {"{}", true, 0xFFFFFFFFu},
        {R"({"version": null, "camera_array": [{}]})", true, 0xFFFFFFFFu},
        {R"({"version": 1, "camera_array": [{}]})", true, 1},
        {R"({"version": 2, "camera_array": [{}]})", false, 0xFFFFFFFFu},
        {R"({"version": "1", "camera_array": [{}]})", false, 0xFFFFFFFFu},
        {R"({"version": 1.0, "camera_array": [{}]})", false, 0xFFFFFFFFu},
        {"[]", false, 0xFFFFFFFFu},
        {"5", false, 0xFFFFFFFFu},
        {"\"scene\"", false, 0xFFFFFFFFu},
        {"", false, 0xFFFFFFFFu},
        {"{\"instance_array\": [", false, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SceneAsset scene(allocator());
        log.lines.clear();
        EXPECT_EQ(read(c.text, scene), c.ok) << c.text;
        EXPECT_EQ(scene.version, c.version) << c.text;
        // Cameras arrive only from successful reads whose text names them.
        EXPECT_EQ(scene.cameraArray.size(), c.ok && std::strstr(c.text, "camera") ? 1u : 0u) << c.text;
        // A wrong version fails silently; only texts that are no scene object say why.
        const bool silent = c.ok || std::strstr(c.text, "version") != nullptr;
        if (!silent) {
            ASSERT_EQ(log.lines.size(), 1u) << c.text;
            EXPECT_EQ(log.lines[0].level, LOG_ERROR);
            EXPECT_EQ(log.lines[0].tag, "SceneAsset");
        } else {
            EXPECT_TRUE(log.lines.empty()) << c.text;
        }
    }
    SceneAsset scene(allocator());
    EXPECT_FALSE(read("", scene));
    // The parser's own message follows a fixed prefix; an empty text and a non-object root each
    // give their own message.
    EXPECT_EQ(log.lines.back().text, "Error while parsing the json data: The document is empty.");
    EXPECT_FALSE(read("[1]", scene));
    EXPECT_EQ(log.lines.back().text, "Error while parsing the json data: The document root is not an object.");

    // The same scene is reused. A non-string root leaves the previous root, and an empty string
    // clears it to 0.
    EXPECT_TRUE(read(R"({"asset_root_path": "root"})", scene));
    EXPECT_EQ(scene.rootFolder, id("root"));
    EXPECT_TRUE(read(R"({"asset_root_path": 5})", scene));
    EXPECT_EQ(scene.rootFolder, id("root"));
    EXPECT_TRUE(read(R"({"asset_root_path": ""})", scene));
    EXPECT_EQ(scene.rootFolder, 0u);
}

TEST_F(SceneJsonTest, ArraysThatAreNotArrays) {
    SceneAsset scene(allocator());
    // Each array key holding another JSON type logs one warning tagged SceneAssetImporter, and the
    // read still succeeds.
    ASSERT_TRUE(read(R"({"instance_array": 1, "camera_array": {}, "light_array": "x", "environment_map_array": true,
                         "animation_array": {}, "light_field_array": 2})",
                     scene));
    const char* expected[] = {"instance_array field was not an array.", "camera_entities field was not an array.",
                              "light_array field was not an array.", "environment_map_array field was not an array.",
                              "animation_array field was not an array.", "light_field_array field was not an array."};
    ASSERT_EQ(log.lines.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(log.lines[i].level, LOG_WARNING);
        EXPECT_EQ(log.lines[i].tag, "SceneAssetImporter");
        EXPECT_EQ(log.lines[i].text, expected[i]);
    }
    log.lines.clear();
    // A null instance_array logs nothing; only the camera object warns, and the light array is
    // still read.
    ASSERT_TRUE(read(R"({"camera_array": {}, "light_array": [{"type": "point"}], "instance_array": null})", scene));
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(scene.lightArray.size(), 1u);
}

TEST_F(SceneJsonTest, InstanceLeniency) {
    SceneAsset scene(allocator());
    // Of eleven entries only three are kept: a mesh with no uri, the sphere, and the dynamic mesh.
    // Unknown or missing types, the torus, a primitive without a kind, the sub-scene without a
    // string uri and the non-objects are dropped. The whole read logs only the two uri warnings.
    ASSERT_TRUE(read(R"({"instance_array": [
        {"instance_type": "mesh"},
        {"instance_type": "subscene", "uri": 5},
        {"instance_type": "mesh", "uri": ""},
        {"instance_type": "primitive", "primitive_type": "torus"},
        {"instance_type": "primitive"},
        {"instance_type": "teapot"},
        {"uri": "x.obj"},
        5,
        "mesh",
        {"instance_type": "primitive", "primitive_type": "sphere", "position": "up", "uuid": -1, "scale": [2, 2],
         "rotation": [0, 0, 0, 4], "name": "", "smooth": 1, "material_override": 3},
        {"instance_type": "dynamic_mesh", "num_vertices": 12, "num_triangles": -4, "dynamic_connectivity": "yes"}
    ]})",
                     scene));
    EXPECT_EQ(warnings("SceneAssetParser:", "Mesh instance provided without an URI."), 1u);
    EXPECT_EQ(warnings("SceneAssetParser:", "SubScene instance provided without an URI."), 1u);
    EXPECT_EQ(log.lines.size(), 2u);
    ASSERT_EQ(scene.instanceArray.size(), 3u);

    EXPECT_EQ(scene.instanceArray[0].type, EInstanceType::Mesh);
    EXPECT_EQ(scene.instanceArray[0].data.mesh.uri, 0u);

    const InstanceAsset& sphere = scene.instanceArray[1];
    EXPECT_EQ(sphere.type, EInstanceType::Primitive);
    EXPECT_EQ(sphere.data.primitive.type, EPrimitiveType::Sphere);
    // Wrongly typed or shaped members leave their defaults: the -1 uuid, a string position, a
    // two-element scale, a numeric smooth and a non-object override.
    EXPECT_EQ(sphere.uuid, kUnsetUuid);
    EXPECT_EQ(sphere.position.x, 0.0f);
    EXPECT_EQ(sphere.scale.x, 1.0f);
    // The rotation (0,0,0,4) is normalised to w = 1.
    EXPECT_EQ(sphere.rotation.w, 1.0f);
    EXPECT_FALSE(sphere.smooth);
    EXPECT_EQ(sphere.matOverride.properties, 0u);

    const InstanceAsset& dynamic = scene.instanceArray[2];
    EXPECT_EQ(dynamic.type, EInstanceType::DynamicMesh);
    EXPECT_EQ(dynamic.data.dynamicMesh.numVertices, 12u);
    // A negative triangle count becomes 0, and the string "yes" leaves connectivity false.
    EXPECT_EQ(dynamic.data.dynamicMesh.numTriangles, 0u);
    EXPECT_FALSE(dynamic.data.dynamicMesh.dynamicConnectivity);
}

TEST_F(SceneJsonTest, MaterialOverrideKeysSetTheirBits) {
    using P = EMaterialProperty;
    const struct {
        const char* overrideJson;
        uint32_t properties;
    } cases[] = {
        {R"({"anisotropy": 0.3})", uint32_t(P::Anisotropy) | uint32_t(P::Features)},
        {R"({"opacity": 0.5})", uint32_t(P::AlbedoColor)},
        {R"({"albedo_color": [0.1, 0.2]})", uint32_t(P::AlbedoColor)},
        {R"({"emission": []})", uint32_t(P::Emission)},
        {R"({"emission": 1})", 0},
        {R"({"opacity_type": "glass"})", uint32_t(P::Opacity)},
        {R"({"opacity_type": 1})", 0},
        {R"({"normal_mode": "flip"})", uint32_t(P::NormalMode)},
        {R"({"normal_mode": "sideways"})", uint32_t(P::NormalMode)},
        {R"({"cutoff": "yes", "double_sided": false})", uint32_t(P::Sidedness)},
        {R"({"uv_scale": [1, 2, 3], "metalness": "1"})", 0},
        {R"({"albedo_texture": "", "sampler": "default_sampler"})", uint32_t(P::AlbedoTexture) | uint32_t(P::Sampler)},
    };
    for (const auto& c : cases) {
        SceneAsset scene(allocator());
        const std::string text = std::string(R"({"instance_array": [{"instance_type": "mesh", "uri": "a.obj",
                                                 "material_override": )") +
                                 c.overrideJson + "}]}";
        ASSERT_TRUE(read(text, scene)) << text;
        ASSERT_EQ(scene.instanceArray.size(), 1u);
        const MaterialAsset& m = scene.instanceArray[0].matOverride;
        EXPECT_EQ(m.properties, c.properties) << c.overrideJson;
    }

    SceneAsset scene(allocator());
    ASSERT_TRUE(read(R"({"instance_array": [
        {"instance_type": "mesh", "uri": "a", "material_override": {"anisotropy": 0.3, "emission": [],
            "opacity_type": "glass", "normal_mode": "sideways", "albedo_texture": ""}},
        {"instance_type": "mesh", "uri": "b", "material_override": {"opacity": 0.5, "normal_mode": "none",
            "opacity_type": "transparent", "sampler": "default_sampler"}}]})",
                     scene));
    // An unknown opacity_type leaves Opaque, and an unknown normal_mode leaves Flip. An empty
    // emission array gives (1,1,1), and an empty albedo texture gives id 0.
    const MaterialAsset& a = scene.instanceArray[0].matOverride;
    EXPECT_EQ(a.features, EMaterialFeatures::Anisotropy);
    EXPECT_FLOAT_EQ(a.anisotropy, 0.3f);
    expect_eq(a.emission, float3(1, 1, 1), "emission");
    EXPECT_EQ(a.opacity, EMaterialOpacity::Opaque);
    EXPECT_EQ(a.normalMode, ENormalMode::Flip);
    EXPECT_EQ(a.albedoTexture, 0u);
    const MaterialAsset& b = scene.instanceArray[1].matOverride;
    // The bare "opacity" value becomes the albedo alpha, with the colour channels left at 1.
    EXPECT_EQ(b.albedoColor.x, 1.0f);
    EXPECT_EQ(b.albedoColor.w, 0.5f);
    EXPECT_EQ(b.normalMode, ENormalMode::Off);
    EXPECT_EQ(b.opacity, EMaterialOpacity::Transparent);
    EXPECT_EQ(b.sampler, id("default_sampler"));
}

TEST_F(SceneJsonTest, CameraAndLightLeniency) {
    SceneAsset scene(allocator());
    ASSERT_TRUE(read(R"({"camera_array": [
        {"anti_aliasing": "taa", "camera_profile": "", "resolution": [640, 480.5]},
        {"anti_aliasing": 3, "spp": 1.0, "near_plane": 1},
        7
    ], "light_array": [
        {"type": "laser", "color": [0.2, 0.3], "unit": "watt"},
        {"color": [0.5, 0.5, 0.5]},
        [],
        {"type": "spot", "position": [1, 2, 3], "outer_cone_angle": 40, "unit": "nit", "range": "far"},
        {"type": "directional", "position": [1, 2, 3], "direction": [0, 0, -1]}
    ]})",
                     scene));
    // None of these oddities logs anything.
    EXPECT_TRUE(log.lines.empty());
    ASSERT_EQ(scene.cameraArray.size(), 3u);
    // "taa" leaves antialiasing Off, and an empty profile gives id 0. Resolution [640, 480.5] is
    // refused as a whole, so x keeps 256.
    EXPECT_EQ(scene.cameraArray[0].antiAliasing, EAntiAliasing::Off);
    EXPECT_EQ(scene.cameraArray[0].cameraProfileURI, 0u);
    EXPECT_EQ(scene.cameraArray[0].resolution.x, 256u);
    EXPECT_EQ(scene.cameraArray[1].spp, 1u);
    // The integer 1 is accepted as a float near plane, and the non-object entry 7 still appends a
    // default camera.
    EXPECT_EQ(scene.cameraArray[1].nearPlane, 1.0f);
    EXPECT_EQ(scene.cameraArray[2].uuid, kUnsetUuid);

    // Of five lights three are kept. An unknown type ("laser") is kept as unset, while an entry
    // with no type and the array entry are dropped.
    ASSERT_EQ(scene.lightArray.size(), 3u);
    const LightAsset& laser = scene.lightArray[0];
    EXPECT_EQ(laser.type, kLightTypeUnset);
    // A two-element colour and an unknown unit leave the defaults (1,1,1) and Lux.
    expect_eq(laser.color, float3(1, 1, 1), "color");
    EXPECT_EQ(laser.unit, ELightUnit::Lux);
    expect_eq(laser.data.directional.direction, float3(0, 1, 0), "kind part");
    const LightAsset& spot = scene.lightArray[1];
    EXPECT_EQ(spot.type, ELightType::Spot);
    expect_eq(spot.data.spot.position, float3(1, 2, 3), "position");
    EXPECT_EQ(spot.data.spot.outerAngle, 40.0f);
    // The string range "far" leaves the spot range at 0.
    EXPECT_EQ(spot.data.spot.range, 0.0f);
    EXPECT_EQ(spot.unit, ELightUnit::Nit);
    const LightAsset& sun = scene.lightArray[2];
    // A directional light takes only its direction; its position key is ignored.
    expect_eq(sun.data.directional.direction, float3(0, 0, -1), "direction");

    // A light of no kind is written without "type" and so dropped when read again.
    String out(allocator());
    ASSERT_TRUE(write_scene_json(scene, out, false));
    SceneAsset back(allocator());
    ASSERT_TRUE(import_scene_json(out.c_str(), out.length(), back));
    EXPECT_EQ(back.lightArray.size(), 2u);
}

TEST_F(SceneJsonTest, EnvironmentMapLeniency) {
    SceneAsset scene(allocator());
    ASSERT_TRUE(read(R"({"environment_map_array": [
        {"parallax": "sphere", "parallax_box_extent": [1, 2, 3], "layout": "cube", "texture": ""},
        {"parallax": "none", "parallax_box_extent": [1, 2, 3], "layout": "row", "tint": [1, 2]},
        {"parallax": 4, "layout": 2},
        {"parallax": "box", "parallax_box_capture_position": [4, 5, 6], "layout": "vertical_cross"}
    ]})",
                     scene));
    // Four messages: unknown parallax and layout text, and numeric parallax and layout, whose
    // value text is not checked past the prefix.
    const std::vector<std::string> messages = log.texts("SceneParser");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "parse_env_maps: Unkown environment map type sphere");
    EXPECT_EQ(messages[1], "parse_env_maps: Unkown environment map layout cube");
    EXPECT_EQ(messages[2].rfind("parse_env_maps: Unkown environment map type ", 0), 0u);
    EXPECT_EQ(messages[3].rfind("parse_env_maps: Unkown environment map layout ", 0), 0u);

    ASSERT_EQ(scene.envMapArray.size(), 4u);
    EXPECT_EQ(scene.envMapArray[0].parallax, EEnvMapParallax::Off);
    // Box extents are read only when parallax is "box"; entries 0 and 1 keep zero.
    EXPECT_EQ(scene.envMapArray[0].parallax_box_extent.x, 0.0f);
    EXPECT_EQ(scene.envMapArray[0].layout, EEnvMapLayout::LongLat);
    EXPECT_EQ(scene.envMapArray[1].parallax_box_extent.x, 0.0f);
    EXPECT_EQ(scene.envMapArray[1].layout, EEnvMapLayout::Row);
    // A two-element tint is ignored, so y stays 1.
    EXPECT_EQ(scene.envMapArray[1].tint.y, 1.0f);
    EXPECT_EQ(scene.envMapArray[3].parallax, EEnvMapParallax::Box);
    // The file key parallax_box_capture_position fills parallax_box_capture_origin.
    expect_eq(scene.envMapArray[3].parallax_box_capture_origin, float3(4, 5, 6), "capture");
    EXPECT_EQ(scene.envMapArray[3].layout, EEnvMapLayout::VerticalCross);
}

TEST_F(SceneJsonTest, AnimationAndLightFieldLeniency) {
    SceneAsset scene(allocator());
    ASSERT_TRUE(read(R"({"animation_array": [
        {"uuid": 1, "type": "scale", "frame_array": 5},
        {"uuid": 2, "type": "transform", "frame_array": [{"time_stamp": 1.5}, 3]},
        "x"
    ], "light_field_array": [
        {"uuid": 7, "type": "nerf", "position": [1, 1, 1]},
        {"uri": "a.spz", "type": "sparse_grid"}
    ]})",
                     scene));
    // Exactly one each of four warnings: unknown animation type, non-array frames, unknown light
    // field type, and a light field with no uri.
    EXPECT_EQ(warnings("SceneParser", "parse_scene_animation: Unkown animation type scale"), 1u);
    EXPECT_EQ(warnings("SceneAssetImporter", "animation frame_array field was not an array."), 1u);
    EXPECT_EQ(warnings("SceneParser", "parse_scene_light_field: Unkown light field type nerf"), 1u);
    EXPECT_EQ(warnings("SceneAssetParser:", "Light field provided without an URI."), 1u);
    EXPECT_EQ(log.lines.size(), 4u);

    ASSERT_EQ(scene.animationArray.size(), 3u);
    EXPECT_EQ(scene.animationArray[0].type, kAnimationTypeUnset);
    // The unknown type stays unset and the non-array frame_array leaves no frames.
    EXPECT_EQ(scene.animationArray[0].frameArray.size(), 0u);
    ASSERT_EQ(scene.animationArray[1].frameArray.size(), 2u);
    EXPECT_EQ(scene.animationArray[1].frameArray[0].timeStamp, 1.5f);
    // The non-object frame 3 is still appended with defaults, including w = 1, and the non-object
    // animation "x" is appended with an unset uuid.
    EXPECT_EQ(scene.animationArray[1].frameArray[1].transform.rotation.w, 1.0f);
    EXPECT_EQ(scene.animationArray[2].uuid, kUnsetUuid);

    ASSERT_EQ(scene.lightFieldArray.size(), 2u);
    EXPECT_EQ(scene.lightFieldArray[0].uuid, 7u);
    // The light field with no uri is kept with id 0, and "nerf" leaves GaussianField.
    EXPECT_EQ(scene.lightFieldArray[0].uri, 0u);
    EXPECT_EQ(scene.lightFieldArray[0].type, ELightFieldType::GaussianField);
    EXPECT_EQ(scene.lightFieldArray[0].position.x, 1.0f);
    EXPECT_EQ(scene.lightFieldArray[1].uri, id("a.spz"));
    EXPECT_EQ(scene.lightFieldArray[1].type, ELightFieldType::SparseGrid);
}

TEST_F(SceneJsonTest, AppendsSomeArraysAndResizesOthers) {
    SceneAsset scene(allocator());
    ASSERT_NO_FATAL_FAILURE(build_golden_scene(scene));
    const std::string text = R"({"instance_array": [{"instance_type": "mesh", "uri": "more.obj"}],
        "camera_array": [{}], "light_array": [{"type": "point"}], "environment_map_array": [{}],
        "animation_array": [{"uuid": 99, "frame_array": [{}]}],
        "light_field_array": [{"uri": "x.ply"}, {"uri": "y.ply"}, {"uri": "z.ply"}]})";
    // Read on top of the golden scene: instances 4+1 = 5, cameras 2+1 = 3, lights 5+1 = 6 and
    // environment maps 2+1 = 3 are appended.
    ASSERT_TRUE(read(text, scene));
    EXPECT_EQ(scene.instanceArray.size(), 5u);
    EXPECT_EQ(scene.instanceArray[4].data.mesh.uri, id("more.obj"));
    EXPECT_EQ(scene.cameraArray.size(), 3u);
    EXPECT_EQ(scene.lightArray.size(), 6u);
    EXPECT_EQ(scene.envMapArray.size(), 3u);
    // Resized to the file's count; element 0 is filled in place and keeps what the file leaves out.
    ASSERT_EQ(scene.animationArray.size(), 1u);
    EXPECT_EQ(scene.animationArray[0].uuid, 99u);
    EXPECT_EQ(scene.animationArray[0].targetUUID, 3u);
    EXPECT_EQ(scene.animationArray[0].type, EAnimationType::Transform);
    EXPECT_EQ(scene.animationArray[0].frameArray.size(), 1u);
    ASSERT_EQ(scene.lightFieldArray.size(), 3u);
    // Light fields go from two to three: element 0 keeps uuid 50 but takes the new uri, and
    // element 2 is new with an unset uuid.
    EXPECT_EQ(scene.lightFieldArray[0].uuid, 50u);
    EXPECT_EQ(scene.lightFieldArray[0].uri, id("x.ply"));
    EXPECT_EQ(scene.lightFieldArray[2].uuid, kUnsetUuid);
}

// Each heap request of a read failed in turn: the read either fails, saying it
// ran out of memory, or gives the whole scene; never one that lost a name or an
// element on the way.
TEST_F(SceneJsonTest, AReadThatRunsOutOfMemoryFailsAndSaysSo) {
    const std::string text = R"({"version": 1, "asset_root_path": "assets",
        "instance_array": [{"uuid": 1, "name": "robot", "instance_type": "mesh", "uri": "robot.obj",
                            "material_override": {"albedo_texture": "a.png"}}],
        "camera_array": [{"uuid": 2, "camera_profile": "cam.json"}],
        "light_array": [{"uuid": 3, "type": "point"}],
        "environment_map_array": [{"uuid": 4, "texture": "sky.hdr"}],
        "animation_array": [{"uuid": 5, "frame_array": [{"time_stamp": 1.0}]}],
        "light_field_array": [{"uuid": 6, "type": "sparse_grid", "uri": "room.bin"}]})";
    // The process string cache, cleared before every run so that each run interns, and so
    // allocates, in the same way.
    StringCache* cache = Singleton<StringCache>::get();
    ASSERT_NE(cache, nullptr);
    // Every run interns its names anew; the nth heap request from its start fails (0: none).
    const auto run = [&](uint64_t nth, SceneAsset& scene, bool& outOfMemory, uint64_t* requests) {
        cache->clear();
        // Arms the failure of the nth heap request counted from here; 0 fails none. The count is
        // read before reset clears it.
        heap_faults::fail_heap_allocation(nth);
        // The last argument receives whether the read ran out of memory.
        const bool read = import_scene_json(text.data(), text.size(), scene, &outOfMemory);
        if (requests) *requests = heap_faults::heap_allocation_count();
        heap_faults::reset();
        return read;
    };
    SceneAsset expected(allocator());
    bool outOfMemory = true;
    uint64_t requests = 0;
    // The clean run gives the reference scene and the total number of heap requests, which bounds
    // the loop.
    ASSERT_TRUE(run(0, expected, outOfMemory, &requests));
    EXPECT_FALSE(outOfMemory);
    ASSERT_GT(requests, 0u);
    uint32_t refused = 0;
    // Each request from the first to the last fails in its own run. A run must either succeed with
    // the whole scene and no out-of-memory flag, or fail with the flag and exactly one message.
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        log.lines.clear();
        SceneAsset scene(allocator());
        if (run(n, scene, outOfMemory, nullptr)) {
            EXPECT_FALSE(outOfMemory);
            expect_same_scene(expected, scene);
        } else {
            ++refused;
            EXPECT_TRUE(outOfMemory);
            EXPECT_EQ(log.count_containing("Out of memory while reading a scene: no room for"), 1u);
        }
    }
    // At least one failed request must make the read fail, so the loop did reach requests the read
    // depends on.
    EXPECT_GT(refused, 0u);
}

}  // namespace
