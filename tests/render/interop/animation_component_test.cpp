// The animation component plays the scene's keyframe track into the GPU
// scene's entity records, only while playing; the scene update it runs keeps
// materials, their instances and sub-scene placements right.
#include "interop_fixture.h"
#include "core/math/quaternion.h"
#include "render/components/animation_component.h"

namespace qel::test {
namespace {

class AnimationComponentTest : public InteropTest {
protected:
    // One box keyed from x = 0 to x = 4 over one second.
    void load_keyed_box() {
        load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, 0))}));
        ASSERT_TRUE(mInstance->keyframes.init(2, 1, 0, 1.0f));
        for (int32_t f = 0; f < 2; ++f) ASSERT_TRUE(mInstance->keyframes.frame_of_instances(f).transforms.resize(1));
        mInstance->keyframes.frame_of_instances(0).transforms[0].position = float3(0, 0, 0);
        mInstance->keyframes.frame_of_instances(1).transforms[0].position = float3(4, 0, 0);
    }
    float entity_x() {
        const std::vector<GpuEntity> e = read<GpuEntity>(mScene->entity_buffer(), 1);
        return e[0].world.m[3][0];
    }
    void step(AnimationComponent& state, SceneInstance* scene, float delta) {
        EXPECT_TRUE(AnimationComponent::on_update(state, scene, *mScene, delta));
        EXPECT_TRUE(AnimationComponent::on_pre_render(state, *mScene, mCmd));
        run();
    }
};

TEST_F(AnimationComponentTest, PlaysTheTrackIntoTheEntitiesOnlyWhilePlaying) {
    load_keyed_box();
    AnimationComponent state;
    EXPECT_FALSE(state.playing);
    EXPECT_EQ(state.time, 0.0f);
    EXPECT_TRUE(state.uploadEntities);

    step(state, mInstance, 0.25f);
    EXPECT_EQ(state.time, 0.0f);  // stopped: the clock stands and nothing moves
    EXPECT_EQ(entity_x(), 0.0f);

    state.playing = true;
    step(state, mInstance, 0.25f);
    EXPECT_EQ(state.time, 0.25f);
    EXPECT_NEAR(entity_x(), 1.0f, 1e-5f);
    step(state, mInstance, 0.5f);
    EXPECT_NEAR(entity_x(), 3.0f, 1e-5f);

    // Without a bound scene the update does nothing; the upload still runs.
    step(state, nullptr, 0.5f);
    EXPECT_EQ(state.time, 0.75f);
}

// A box whose one material the test changes behind the scene's back.
struct MaterialBox {
    AssetRef mesh = 0;
    MaterialAsset* value = nullptr;
};

class AnimatedSceneTest : public AnimationComponentTest {
protected:
    MaterialBox material_box() {
        MaterialBox b;
        const AssetRef material = mAssets->material("changing", MaterialAsset{});
        b.value = static_cast<MaterialAsset*>(TestAssets::db().try_get_data(material)->data);
        b.mesh = mAssets->mesh("box", [&](MeshAsset& m) {
            generate_box_mesh(&m, 1.0f);
            for (AssetRef& r : m.materials) r = material;
        });
        return b;
    }
};

TEST_F(AnimatedSceneTest, AMaterialUpdateKeepsToTheSamplersTheDeviceHas) {
    const MaterialBox box = material_box();
    load(scene_asset("top.scene", {mesh_instance(1, "a", box.mesh, float3(0, 0, 0))}));
    const uint32_t samplers = mScene->textures().sampler_count();
    const uint32_t before = mScene->materials()[0].samplerSlot;
    ASSERT_LT(before, samplers);
    // A sampler the scene never loaded: the device has no object behind a new slot.
    box.value->sampler = mAssets->sampler("nearest_sampler");
    box.value->albedoColor = float4(0.5f, 0.25f, 1.0f, 1.0f);
    AnimationComponent state;
    step(state, mInstance, 0.0f);
    const std::vector<GpuMaterial> materials = read<GpuMaterial>(mScene->material_buffer(), 1);
    EXPECT_EQ(mScene->textures().sampler_count(), samplers);
    EXPECT_EQ(materials[0].samplerSlot, before);
    EXPECT_NE(materials[0].albedo, 0xFFFFFFFFu);  // the rest of the change went up
    EXPECT_TRUE(log().contains("keeps its sampler"));
}

TEST_F(AnimatedSceneTest, AMaterialUpdateRefreshesTheFlagsOfItsInstances) {
    const MaterialBox box = material_box();
    load(scene_asset("top.scene", {mesh_instance(1, "a", box.mesh, float3(0, 0, 0)),
                                   mesh_instance(2, "b", box.mesh, float3(3, 0, 0))}));
    ASSERT_EQ(mScene->instances()[0].flags, 0u);
    box.value->clipping = EMaterialClipping::On;
    box.value->sidedness = EMaterialSidedness::Double;
    AnimationComponent state;
    step(state, mInstance, 0.0f);
    const std::vector<GpuMaterial> materials = read<GpuMaterial>(mScene->material_buffer(), 1);
    ASSERT_EQ(materials[0].flags & (kMaterialClippingBit | kMaterialDoubleSidedBit),
              kMaterialClippingBit | kMaterialDoubleSidedBit);
    const std::vector<GpuInstance> instances = read<GpuInstance>(mScene->instance_buffer(), mScene->instance_count());
    for (uint32_t i = 0; i < instances.size(); ++i) {
        EXPECT_EQ(instances[i].flags, kGpuInstanceClipped | kGpuInstanceDoubleSided) << i;
        EXPECT_EQ(mScene->instances()[i].flags, instances[i].flags) << i;
    }
}

TEST_F(AnimatedSceneTest, ASubSceneAnimationPlaysWhereTheSubSceneIsPlaced) {
    const AssetRef mesh = box();
    const AssetRef sub = scene_asset("sub.scene", {mesh_instance(50, "x", mesh, float3(0.5f, 0, 0))});
    AnimationAsset animation(memory_globals::system_allocator());
    animation.targetUUID = 50;
    for (float x : {0.5f, 1.5f}) {
        FrameAsset frame;
        frame.transform.position = float3(x, 0, 0);
        ASSERT_TRUE(animation.frameArray.push_back(frame));
    }
    ASSERT_TRUE(mScenes.back()->animationArray.push_back(animation));
    const quaternion quarterTurn = quaternion_from_axis_angle(float3(0, 1, 0), 1.5707964f);
    InstanceAsset placed = sub_scene_instance(3, "s", sub, float3(10, 0, 0));
    placed.rotation = quarterTurn;
    load(scene_asset("top.scene", {placed}));
    ASSERT_EQ(mInstance->meshInstances.size(), 1u);
    EXPECT_NEAR(mInstance->meshInstances[0]->position.x, 10.0f, 1e-5f);
    EXPECT_NEAR(mInstance->meshInstances[0]->position.z, -0.5f, 1e-5f);

    AnimationComponent state;
    state.playing = true;
    step(state, mInstance, 0.005f);  // halfway between the keyframes: x = 1 in the sub-scene
    const std::vector<GpuEntity> e = read<GpuEntity>(mScene->entity_buffer(), 1);
    // The sub-scene's x axis points along -z once it is turned a quarter about +y.
    EXPECT_NEAR(e[0].world.m[3][0], 10.0f, 1e-4f);
    EXPECT_NEAR(e[0].world.m[3][2], -1.0f, 1e-4f);
}

}  // namespace
}  // namespace qel::test
