// The animation component plays the scene's keyframe track into the GPU
// scene's entity records, only while playing.
#include "interop_fixture.h"
#include "render/components/animation_component.h"

namespace qel::test {
namespace {

class AnimationComponentTest : public InteropTest {
protected:
    // One box keyed from x = 0 to x = 4 over one second.
    void load_keyed_box() {
        load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, 0))}));
        mInstance->keyframes.init(2, 1, 0, 1.0f);
        for (int32_t f = 0; f < 2; ++f) mInstance->keyframes.frame_of_instances(f).transforms.resize(1);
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

}  // namespace
}  // namespace qel::test
