// Scene instances from in-memory scene assets: entity order with sub-scenes
// expanded in place, sub-scene cycles and chains too deep refused,
// primitives and overrides acquired and released, and the keyframe track
// built and played.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "asset_db/asset_db.h"
#include "core/heap_faults.h"
#include "core/math/quaternion.h"
#include "core/memory_globals.h"
#include "render/scene/scene_instance.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"

namespace qel::test {
namespace {

// Tests instantiating scene assets held in memory, with the database standing in for the files.
// SetUp creates the AssetDB singleton for each test, so every register or acquire call afterwards
// has a database to use. The static helpers build instance, animation and camera assets.
// register_sub_scene lets the database answer for a uri with a SceneAsset the test owns. Each test
// instantiates through instantiate_scene or load_scene_instance, then checks entity order, poses,
// reference counts and log lines. It ends with unload_scene_instance and releases the sub-scene
// registrations it made before TearDown destroys the database.
class SceneInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Singleton<AssetDB>::create(alloc())); }
    void TearDown() override { Singleton<AssetDB>::destroy(); }

    static Allocator* alloc() { return memory_globals::system_allocator(); }
    AssetDB& db() { return *Singleton<AssetDB>::get(); }

    static InstanceAsset mesh(uint64_t uuid, float3 position, AssetRef ref = 0x1234) {
        InstanceAsset i;
        i.uuid = uuid;
        i.type = EInstanceType::Mesh;
        i.position = position;
        i.data.mesh.uri = ref;
        return i;
    }
    static InstanceAsset primitive(EPrimitiveType type) {
        InstanceAsset i;
        i.type = EInstanceType::Primitive;
        i.data.primitive.type = type;
        return i;
    }
    static InstanceAsset dynamic_mesh(uint32_t vertices, uint32_t triangles) {
        InstanceAsset i;
        i.type = EInstanceType::DynamicMesh;
        i.data.dynamicMesh.numVertices = vertices;
        i.data.dynamicMesh.numTriangles = triangles;
        return i;
    }
    // One keyframe per value in xs, each moving the target to (x, 0, 0). A failed push is reported
    // with ADD_FAILURE because ASSERT macros can only be used in functions returning void.
    static AnimationAsset animation(uint64_t target, std::initializer_list<float> xs) {
        AnimationAsset a(alloc());
        a.targetUUID = target;
        a.type = EAnimationType::Transform;
        for (float x : xs) {
            FrameAsset f;
            f.transform.position = float3(x, 0, 0);
            if (!a.frameArray.push_back(f)) ADD_FAILURE() << "no memory for the animation's frames";
        }
        return a;
    }
    static CameraAsset camera(uint64_t uuid, float3 position) {
        CameraAsset c;
        c.uuid = uuid;
        c.position = position;
        return c;
    }
    // A scene asset the database answers for `uri` (a kind without loader keeps the parameters as data).
    AssetRef register_sub_scene(const char* uri, SceneAsset* scene) {
        AssetParams params;
        params.size = sizeof(SceneAsset);
        params.data = scene;
        // The returned ref stays held until the test calls db().release on it.
        return db().acquire(uri, EAssetType::Scene, kNoAssetVariant, params, 0, true);
    }
    // The identity transform (origin, identity quaternion, unit scale) makes each entity's pose
    // equal its asset pose, composed only with enclosing sub-scene transforms. The result is not
    // checked here, and the caller owns the instance until unload_scene_instance.
    static SceneInstance* instantiate(const SceneAsset& scene) {
        SceneInstance* instance = alloc()->make_new<SceneInstance>(alloc());
        instantiate_scene(scene, *instance, float3(0, 0, 0), quaternion(), float3(1, 1, 1));
        return instance;
    }

    // Declared before engine, so it is constructed first and destroyed last while engine holds its
    // address.
    RecordingLogger log;
    EngineScope engine{&log, EngineScope::Strings::WithCache};
};

TEST_F(SceneInstanceTest, EntitiesInSceneOrderWithSubScenesInPlace) {
    SceneAsset sub(alloc());
    ASSERT_TRUE(sub.instanceArray.push_back(mesh(11, float3(1, 0, 0))));
    ASSERT_TRUE(sub.instanceArray.push_back(mesh(12, float3(0, 1, 0))));
    ASSERT_TRUE(sub.cameraArray.push_back(camera(21, float3(9, 9, 9))));
    const AssetRef subRef = register_sub_scene("sub.json", &sub);

    SceneAsset scene(alloc());
    InstanceAsset subInstance;
    subInstance.type = EInstanceType::SubScene;
    subInstance.data.subScene.uri = subRef;
    subInstance.position = float3(10, 0, 0);
    subInstance.scale = float3(2, 2, 2);
    ASSERT_TRUE(scene.instanceArray.push_back(subInstance));
    // Zero vertices make no entity and log a line, so the scene yields six mesh entities, not
    // seven.
    ASSERT_TRUE(scene.instanceArray.push_back(dynamic_mesh(0, 5)));  // refused
    ASSERT_TRUE(scene.instanceArray.push_back(mesh(13, float3(0, 0, 5))));
    ASSERT_TRUE(scene.instanceArray.push_back(primitive(EPrimitiveType::Box)));
    InstanceAsset overridden = primitive(EPrimitiveType::Box);
    overridden.matOverride.set_properties(EMaterialProperty::Metalness);
    overridden.matOverride.metalness = 0.75f;
    ASSERT_TRUE(scene.instanceArray.push_back(overridden));
    ASSERT_TRUE(scene.instanceArray.push_back(dynamic_mesh(1000, 100)));
    ASSERT_TRUE(scene.cameraArray.push_back(camera(22, float3(1, 2, 3))));
    // Only the second light field gets a uri, and the instance ends up with one light field, so
    // the entry left at 0 makes no entity.
    ASSERT_TRUE(scene.lightFieldArray.resize(2));
    scene.lightFieldArray[1].uri = 0x77;
    ASSERT_TRUE(scene.envMapArray.resize(1));  // no texture: still an entity

    SceneInstance* instance = instantiate(scene);
    // Six entities: two from the sub-scene, mesh 13, two boxes and the 1000-vertex dynamic mesh.
    ASSERT_EQ(instance->meshInstances.size(), 6u);
    const MeshInstanceEntity& first = *instance->meshInstances[0];
    EXPECT_EQ(first.position.x, 12.0f);  // (1, 0, 0) scaled by 2 and moved by 10
    EXPECT_EQ(first.scale.y, 2.0f);
    // The sub-scene's (0, 1, 0) scaled by 2 gives y 2. The sub-scene's offset only moves x.
    EXPECT_EQ(instance->meshInstances[1]->position.y, 2.0f);
    EXPECT_EQ(instance->meshInstances[2]->position.z, 5.0f);
    EXPECT_TRUE(log.has("Instance of type DynamicMesh has a vertex count or triangle count of 0."));

    // Two boxes share one primitive asset; the override gets its own material asset.
    const MeshInstanceEntity& box = *instance->meshInstances[3];
    const MeshInstanceEntity& box2 = *instance->meshInstances[4];
    EXPECT_TRUE(box.isPrimitive);
    EXPECT_EQ(box.mesh, box2.mesh);
    EXPECT_EQ(box.mesh, make_asset_ref("box", EAssetType::Primitive));
    // One reference per box. The override does not take a separate reference on the primitive.
    EXPECT_EQ(db().get_ref_count(box.mesh), 2);
    EXPECT_EQ(box.materialOverride, 0u);
    // The override material is registered under a uri built from the entity id, for example id 7
    // gives "mem:material_override_7".
    const std::string overrideUri = "mem:material_override_" + std::to_string(box2.id);
    EXPECT_EQ(box2.materialOverride, make_asset_ref(overrideUri.c_str(), EAssetType::Material));
    const auto* overrideData = static_cast<const MaterialAsset*>(db().try_get_data(box2.materialOverride)->data);
    ASSERT_NE(overrideData, nullptr);
    EXPECT_EQ(overrideData->metalness, 0.75f);

    const MeshInstanceEntity& dyn = *instance->meshInstances[5];
    EXPECT_TRUE(dyn.isDynamic);
    EXPECT_EQ(dyn.mesh, 0u);
    EXPECT_EQ(dyn.numVertices, 1000u);
    // A dynamic mesh has no mesh asset ref but still gets its own entity id.
    EXPECT_NE(dyn.id, box.id);

    ASSERT_EQ(instance->cameras.size(), 2u);
    EXPECT_EQ(instance->cameras[0]->asset.uuid, 21u);  // the sub-scene's camera comes first
    EXPECT_EQ(instance->lightFields.size(), 1u);
    EXPECT_EQ(instance->environmentMaps.size(), 1u);

    const AssetRef boxRef = box.mesh;
    const AssetRef overrideRef = box2.materialOverride;
    unload_scene_instance(instance);
    // Unloading releases both the box primitive acquisitions and the override material.
    EXPECT_EQ(db().get_ref_count(boxRef), 0);
    EXPECT_EQ(db().get_ref_count(overrideRef), 0);
    db().release(subRef, true);
}

TEST_F(SceneInstanceTest, SubSceneCyclesAndChainsTooDeepAreRefused) {
    // A capture-less lambda converts to a plain function pointer, which can be kept in a static.
    static InstanceAsset (*const sub_scene)(AssetRef) = [](AssetRef ref) {
        InstanceAsset i;
        i.type = EInstanceType::SubScene;
        i.data.subScene.uri = ref;
        return i;
    };
    // self.json names itself; a.json -> b.json -> a.json.
    SceneAsset self(alloc()), a(alloc()), b(alloc());
    const AssetRef selfRef = register_sub_scene("self.json", &self);
    const AssetRef aRef = register_sub_scene("a.json", &a);
    const AssetRef bRef = register_sub_scene("b.json", &b);
    ASSERT_TRUE(self.instanceArray.push_back(mesh(1, float3(0, 0, 0))));
    ASSERT_TRUE(self.instanceArray.push_back(sub_scene(selfRef)));
    ASSERT_TRUE(a.instanceArray.push_back(mesh(2, float3(0, 0, 0))));
    ASSERT_TRUE(a.instanceArray.push_back(sub_scene(bRef)));
    ASSERT_TRUE(b.instanceArray.push_back(sub_scene(aRef)));
    // chain[0] -> chain[1] -> ... -> chain[kMaxSubSceneDepth + 1].
    std::vector<std::unique_ptr<SceneAsset>> chain;
    std::vector<AssetRef> chainRefs;
    // Builds kMaxSubSceneDepth + 2 scenes, level0 through level(kMaxSubSceneDepth + 1), each with
    // one mesh and each linking to the next one.
    for (uint32_t i = 0; i <= kMaxSubSceneDepth + 1; ++i) {
        // unique_ptr keeps each SceneAsset at a fixed address while the vector grows, so the
        // pointer handed to the database stays valid.
        chain.push_back(std::make_unique<SceneAsset>(alloc()));
        chainRefs.push_back(register_sub_scene(("level" + std::to_string(i) + ".json").c_str(), chain.back().get()));
        ASSERT_TRUE(chain.back()->instanceArray.push_back(mesh(100 + i, float3(0, 0, 0))));
        if (i > 0) {
            ASSERT_TRUE(chain[i - 1]->instanceArray.push_back(sub_scene(chainRefs.back())));
        }
    }

    struct Case {
        const SceneAsset* scene;
        AssetRef ref;
        std::string message;
    };
    std::string deepMessage = "Sub-scenes nested more than 16 levels deep refused: level0.json";
    // The expected message lists the whole path, for example level0.json -> level1.json -> ... ->
    // level17.json when the limit is 16.
    for (uint32_t i = 1; i <= kMaxSubSceneDepth + 1; ++i) deepMessage += " -> level" + std::to_string(i) + ".json";
    for (const Case& c : {Case{&self, selfRef, "Sub-scene cycle refused: self.json -> self.json"},
                          Case{&a, aRef, "Sub-scene cycle refused: a.json -> b.json -> a.json"},
                          Case{&b, bRef, "Sub-scene cycle refused: b.json -> a.json -> b.json"},
                          Case{chain[0].get(), chainRefs[0], deepMessage}}) {
        SCOPED_TRACE(c.message);
        SceneInstance* instance = alloc()->make_new<SceneInstance>(alloc());
        // The expected messages begin with this scene's uri, which the instance carries here.
        instance->sceneAsset = c.ref;
        // Each case must be refused as a whole, with the path that closes the cycle or passes the
        // depth limit in the log.
        EXPECT_FALSE(instantiate_scene(*c.scene, *instance, float3(0, 0, 0), quaternion(), float3(1, 1, 1)));
        EXPECT_TRUE(log.has(c.message.c_str()));
        instance->sceneAsset = 0;  // the test's registrations stay held
        unload_scene_instance(instance);
    }
    // Sixteen levels below the top still expand, one entity per level.
    SceneInstance* instance = alloc()->make_new<SceneInstance>(alloc());
    // Starting one level down, level1 through level(kMaxSubSceneDepth + 1) fit within the limit
    // and give one mesh each.
    EXPECT_TRUE(instantiate_scene(*chain[1], *instance, float3(0, 0, 0), quaternion(), float3(1, 1, 1)));
    EXPECT_EQ(instance->meshInstances.size(), kMaxSubSceneDepth + 1);
    unload_scene_instance(instance);
}

TEST_F(SceneInstanceTest, TrackFollowsTheAnimatedInstance) {
    SceneAsset scene(alloc());
    ASSERT_TRUE(scene.instanceArray.push_back(mesh(1, float3(0, 5, 0))));
    ASSERT_TRUE(scene.instanceArray.push_back(mesh(2, float3(0, 0, 0))));
    // Camera 2 shares uuid 2 with the second mesh, so animation 2 drives only that mesh. Camera 2
    // keeps x 0 in every frame, as the checks below show.
    ASSERT_TRUE(scene.cameraArray.push_back(camera(2, float3(0, 0, 0))));  // same uuid: the instance wins
    ASSERT_TRUE(scene.cameraArray.push_back(camera(3, float3(7, 0, 0))));
    ASSERT_TRUE(scene.animationArray.push_back(animation(2, {0.0f, 1.0f, 3.0f})));
    ASSERT_TRUE(scene.animationArray.push_back(animation(3, {5.0f, 6.0f, 7.0f})));
    SceneInstance* instance = instantiate(scene);
    const KeyframeTrack& track = instance->keyframes;
    ASSERT_EQ(track.frameCount, 3u);
    EXPECT_EQ(track.instanceCount, 2u);
    EXPECT_EQ(track.cameraCount, 2u);
    EXPECT_EQ(track.instanceFrames[2].transforms[0].position.y, 5.0f);  // unanimated: its scene pose
    // Keyframe 2 of animation 2 gives x 3.
    EXPECT_EQ(track.instanceFrames[2].transforms[1].position.x, 3.0f);
    EXPECT_EQ(track.cameraFrames[1].transforms[0].position.x, 0.0f);
    // Keyframe 1 of animation 3 gives x 6.
    EXPECT_EQ(track.cameraFrames[1].transforms[1].position.x, 6.0f);

    // Three keyframes wrap every 0.02 s: 0.005 and 0.025 are both halfway between 0 and 1.
    for (float t : {0.005f, 0.025f}) {
        instance->apply_animation(t);
        EXPECT_NEAR(instance->meshInstances[1]->position.x, 0.5f, 1e-3f) << t;
        EXPECT_EQ(instance->meshInstances[0]->position.y, 5.0f);
    }
    // 0.015 is one and a half keyframe intervals, halfway between x 1 and x 3, which gives 2.
    instance->apply_animation(0.015f);
    EXPECT_NEAR(instance->meshInstances[1]->position.x, 2.0f, 1e-3f);
    unload_scene_instance(instance);
}

// With one keyframe there is no interval to blend over. The pose must hold x 4 at any time, even
// far past the start, and the rotation must not become NaN.
TEST_F(SceneInstanceTest, SingleKeyframeHoldsItsPose) {
    SceneAsset scene(alloc());
    ASSERT_TRUE(scene.instanceArray.push_back(mesh(1, float3(0, 0, 0))));
    ASSERT_TRUE(scene.animationArray.push_back(animation(1, {4.0f})));
    SceneInstance* instance = instantiate(scene);
    for (float t : {0.0f, 0.5f, 123.0f}) {
        instance->apply_animation(t);
        EXPECT_EQ(instance->meshInstances[0]->position.x, 4.0f) << t;
        EXPECT_FALSE(std::isnan(instance->meshInstances[0]->rotation.w)) << t;
    }
    unload_scene_instance(instance);
}

TEST_F(SceneInstanceTest, TrackWithSubScenesAddressesEntitiesNotFileSlots) {
    SceneAsset sub(alloc());
    ASSERT_TRUE(sub.instanceArray.push_back(mesh(11, float3(1, 0, 0))));
    ASSERT_TRUE(sub.instanceArray.push_back(mesh(12, float3(2, 0, 0))));
    const AssetRef subRef = register_sub_scene("sub.json", &sub);
    SceneAsset scene(alloc());
    InstanceAsset subInstance;
    subInstance.type = EInstanceType::SubScene;
    subInstance.data.subScene.uri = subRef;
    ASSERT_TRUE(scene.instanceArray.push_back(subInstance));
    ASSERT_TRUE(scene.instanceArray.push_back(mesh(13, float3(0, 0, 8))));
    // Animation 13 targets the mesh in file slot 1. After expansion that mesh is entity 2, because
    // the sub-scene's two meshes come first.
    ASSERT_TRUE(scene.animationArray.push_back(animation(13, {1.0f, 2.0f})));

    SceneInstance* instance = instantiate(scene);
    const KeyframeTrack& track = instance->keyframes;
    ASSERT_EQ(track.instanceCount, 3u);
    // Entity 2 is the animated instance; the sub-scene's entities keep their own poses.
    EXPECT_EQ(track.instanceFrames[1].transforms[2].position.x, 2.0f);
    EXPECT_EQ(track.instanceFrames[1].transforms[0].position.x, 1.0f);
    EXPECT_EQ(track.instanceFrames[1].transforms[1].position.x, 2.0f);
    unload_scene_instance(instance);
    db().release(subRef, true);
}

// Each heap request of an instantiation fails in turn: it either completes
// whole or is refused with one line naming the file, unloading what it made
// lets go of all it acquired, and with memory back it completes again.
TEST_F(SceneInstanceTest, InstantiationWithoutMemoryIsRefusedWhole) {
    SceneAsset sub(alloc());
    ASSERT_TRUE(sub.instanceArray.push_back(mesh(11, float3(1, 0, 0))));
    ASSERT_TRUE(sub.cameraArray.push_back(camera(21, float3(0, 0, 0))));
    const AssetRef subRef = register_sub_scene("sub.json", &sub);
    SceneAsset scene(alloc());
    InstanceAsset subInstance;
    subInstance.type = EInstanceType::SubScene;
    subInstance.data.subScene.uri = subRef;
    ASSERT_TRUE(scene.instanceArray.push_back(subInstance));
    ASSERT_TRUE(scene.instanceArray.push_back(mesh(1, float3(0, 0, 0))));
    InstanceAsset overridden = primitive(EPrimitiveType::Box);
    overridden.matOverride.set_properties(EMaterialProperty::Metalness);
    ASSERT_TRUE(scene.instanceArray.push_back(overridden));
    ASSERT_TRUE(scene.instanceArray.push_back(dynamic_mesh(100, 10)));
    ASSERT_TRUE(scene.cameraArray.push_back(camera(2, float3(0, 0, 0))));
    ASSERT_TRUE(scene.lightArray.resize(2));
    ASSERT_TRUE(scene.envMapArray.resize(1));
    ASSERT_TRUE(scene.lightFieldArray.resize(1));
    scene.lightFieldArray[0].uri = 0x77;
    ASSERT_TRUE(scene.animationArray.push_back(animation(1, {0.0f, 1.0f, 2.0f})));
    // The top scene is registered too, so the instance can carry topRef and the refusal can name
    // top.json.
    const AssetRef topRef = register_sub_scene("top.json", &scene);
    const AssetRef box = make_asset_ref("box", EAssetType::Primitive);

    // Mesh instances, cameras, lights, environment maps, light fields and keyframes.
    struct Outcome {
        bool made;
        // The counts follow the order of the comment above.
        std::vector<uint32_t> counts;
    };
    // Fails the nth heap request of one instantiation. The run with 0 must complete, so 0 fails
    // none. The instance is unloaded before returning, so each run starts from the same database
    // state.
    const auto instantiate_failing = [&](uint64_t nth, uint64_t* requests) {
        SceneInstance* instance = alloc()->make_new<SceneInstance>(alloc());
        instance->sceneAsset = topRef;
        heap_faults::fail_heap_allocation(nth);
        const bool made = instantiate_scene(scene, *instance, float3(0, 0, 0), quaternion(), float3(1, 1, 1));
        // The request count is read before reset, and it bounds the loop below.
        if (requests) *requests = heap_faults::heap_allocation_count();
        heap_faults::reset();
        const Outcome out{made,
                          {instance->meshInstances.size(), instance->cameras.size(), instance->lights.size(),
                           instance->environmentMaps.size(), instance->lightFields.size(),
                           instance->keyframes.frameCount}};
        instance->sceneAsset = 0;  // the test's registration stays held
        unload_scene_instance(instance);
        return out;
    };
    uint64_t requests = 0;
    const Outcome whole = instantiate_failing(0, &requests);
    ASSERT_TRUE(whole.made);
    // Trace: the sub-scene mesh, mesh 1, the box and the dynamic mesh give 4. The cameras are 21
    // and 2. There are two lights and one environment map. One light field has a uri. The
    // animation has 3 keyframes.
    ASSERT_EQ(whole.counts, (std::vector<uint32_t>{4, 2, 2, 1, 1, 3}));
    ASSERT_GT(requests, 0u);
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        log.clear();
        const Outcome out = instantiate_failing(n, nullptr);
        // A failed request may be absorbed. If the run still reports success, nothing may be
        // missing.
        if (out.made) {
            EXPECT_EQ(out.counts, whole.counts);
        } else {
            EXPECT_EQ(log.count_containing("Out of memory while instantiating top.json: no room for "), 1u);
        }
        EXPECT_FALSE(log.contains("i < mSize"));
        EXPECT_FALSE(log.contains("mSize > 0"));
        // In every run, success or refusal, unloading must return the box primitive's count to
        // zero.
        EXPECT_EQ(db().get_ref_count(box), 0);
    }
    // With faults cleared, the same scene completes with the same counts.
    EXPECT_EQ(instantiate_failing(0, nullptr).counts, whole.counts);
    db().release(topRef, true);
    db().release(subRef, true);
}

TEST_F(SceneInstanceTest, AnimationsOfVaryingLengthsBuildNothing) {
    SceneAsset scene(alloc());
    ASSERT_TRUE(scene.instanceArray.push_back(mesh(1, float3(0, 0, 0))));
    ASSERT_TRUE(scene.animationArray.push_back(animation(1, {1.0f, 2.0f})));
    ASSERT_TRUE(scene.animationArray.push_back(animation(1, {1.0f, 2.0f, 3.0f})));
    SceneInstance* instance = instantiate(scene);
    // Track lengths 2 and 3 disagree, so no track is built and the log says why.
    EXPECT_EQ(instance->keyframes.frameCount, 0u);
    EXPECT_TRUE(log.has("The file contains animations of varying lengths, unsupported."));
    instance->apply_animation(1.0f);  // no track: nothing moves
    EXPECT_EQ(instance->meshInstances[0]->position.x, 0.0f);
    unload_scene_instance(instance);
}

TEST_F(SceneInstanceTest, InterpolationRefusesMismatchedKeyframes) {
    FrameTransforms a(alloc()), b(alloc()), out(alloc());
    ASSERT_TRUE(a.transforms.resize(2));
    ASSERT_TRUE(b.transforms.resize(3));
    ASSERT_TRUE(out.transforms.resize(1));
    // Two transforms against three are refused, and out keeps its single entry.
    EXPECT_FALSE(a.interpolate(b, 0.5f, out));
    EXPECT_TRUE(log.has("interpolate: Number of transforms does not match"));
    EXPECT_EQ(out.transforms.size(), 1u);

    KeyframeTrack track(alloc());
    ASSERT_TRUE(track.init(2, 0, 0, kKeyframeDuration));
    track.frame_of_instances(2);
    track.frame_of_cameras(-1);
    // Both lookups are out of range, and each logs once.
    EXPECT_EQ(log.count("Keyframe index out of bounds"), 2u);
}

// A scene kind whose load hands out the scene asset the test prepared.
SceneAsset* gLoadedScene = nullptr;
// Load step for the Scene kind. With no scene prepared it reports the uri as not found. Otherwise
// it hands out the prepared asset's address and size.
EAssetResult scene_step(const char*, AssetRecord* record, uint32_t, uint32_t) {
    if (!gLoadedScene) return EAssetResult::UriNotFound;
    record->params.data = gLoadedScene;
    record->params.size = sizeof(SceneAsset);
    return EAssetResult::Success;
}

TEST_F(SceneInstanceTest, LoadedSceneIsInstantiatedAndReleasedWithItsPrimitives) {
    db().loader_entry(EAssetType::Scene);  // a kind with an entry runs its steps
    // Every Scene load in this test now goes through scene_step.
    db().register_asset_step(EAssetType::Scene, "test_scene", scene_step);
    SceneAsset scene(alloc());
    ASSERT_TRUE(scene.instanceArray.push_back(primitive(EPrimitiveType::Sphere)));
    ASSERT_TRUE(scene.instanceArray.push_back(mesh(5, float3(1, 2, 3))));
    ASSERT_TRUE(scene.cameraArray.push_back(camera(8, float3(0, 0, 4))));
    // Set only around the load, so no later load finds this stack object.
    gLoadedScene = &scene;
    SceneInstance* instance = load_scene_instance("room.json", alloc());
    gLoadedScene = nullptr;
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->sceneAsset, make_asset_ref("room.json", EAssetType::Scene));
    ASSERT_EQ(instance->meshInstances.size(), 2u);
    EXPECT_EQ(instance->cameras.size(), 1u);
    const AssetRef sphere = instance->meshInstances[0]->mesh;
    // The sphere primitive is held once, by its entity.
    EXPECT_EQ(db().get_ref_count(sphere), 1);
    unload_scene_instance(instance);
    EXPECT_EQ(db().get_ref_count(sphere), 0);
    // Unloading also releases the scene asset that load_scene_instance acquired.
    EXPECT_EQ(db().get_ref_count(make_asset_ref("room.json", EAssetType::Scene)), 0);
}

TEST_F(SceneInstanceTest, SceneThatDoesNotLoadGivesNoInstance) {
    // This test registers no load step, so the load fails, and the failed acquisition leaves no
    // reference behind.
    EXPECT_EQ(load_scene_instance("missing.json", alloc()), nullptr);
    EXPECT_EQ(db().get_ref_count(make_asset_ref("missing.json", EAssetType::Scene)), 0);
}

}  // namespace
}  // namespace qel::test
