// Picking on the device: the ray through a camera's pixel and an explicit ray
// find the entity they hit and where, and the caller's answer carries the
// reference that drives it.
#include <cfloat>

#include "core/math/quaternion.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "interop_fixture.h"
#include "render/components/scene_picking.h"

namespace qel::test {
namespace {

class ScenePickingTest : public InteropTest {
protected:
    void SetUp() override {
        InteropTest::SetUp();
        mPicking.startup(device(), sMain);
        mPickCmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
    }
    void TearDown() override {
        mPicking.shutdown();
        backend::destroy_command_buffer(mPickCmd);
        InteropTest::TearDown();
    }
    // Two boxes side by side in front of a 64 x 64 camera at z = 10 looking down -z,
    // the right one driven by the caller's reference.
    void load_two_boxes() {
        CameraAsset camera;
        camera.position = float3(0, 0, 10);
        camera.resolution = {64, 64};
        const AssetRef mesh = box();
        load(scene_asset("top.scene", {mesh_instance(7, "left", mesh, float3(-2, 0, 0)),
                                       mesh_instance(8, "right", mesh, float3(2, 0, 0))},
                         {camera}));
        allocate(InteropCounts{}, {SceneReference{8, name_id("right")}});
    }
    RayCastResult pick(uint32_t camera, uint2 pixel) {
        PickRequest r;
        r.queue = queue();
        r.cmd = mPickCmd;
        r.scene = mScene;
        r.cameraIndex = camera;
        r.pixel = pixel;
        return mPicking.pick(r);
    }
    RayCastResult trace(float3 origin, float3 direction, float2 range) {
        TraceRequest r;
        r.queue = queue();
        r.cmd = mPickCmd;
        r.scene = mScene;
        r.origin = origin;
        r.direction = direction;
        r.range = range;
        return mPicking.trace(r);
    }

    ScenePicking mPicking{memory_globals::system_allocator()};
    CommandBuffer* mPickCmd = nullptr;
};

TEST_F(ScenePickingTest, APixelPicksTheObjectUnderItWithItsReference) {
    load_two_boxes();
    // Columns left and right of the centre of a 64-pixel row look at the two boxes.
    struct Case {
        uint2 pixel;
        uint32_t instance;
    };
    for (Case c : {Case{{20, 32}, 0}, Case{{44, 32}, 1}, Case{{32, 32}, kRayCastMiss}, Case{{44, 2}, kRayCastMiss}}) {
        const RayCastResult r = pick(0, c.pixel);
        EXPECT_EQ(r.instance, c.instance) << c.pixel.x << "," << c.pixel.y;
        if (c.instance != kRayCastMiss) {
            EXPECT_GT(r.position.z, 0.0f);  // the near face of a box centred at z = 0
            EXPECT_LT(r.position.z, 1.0f);
            EXPECT_EQ(r.position.x < 0.0f, c.instance == 0);
        }
    }
    float3 position;
    SceneReference reference;
    EXPECT_TRUE(answer_ray_cast(pick(0, {44, 32}), mComponent, position, reference));
    EXPECT_EQ(reference.targetUUID, 8u);
    EXPECT_EQ(reference.nodeName, name_id("right"));
    // A hit on an object no reference drives: the position, and no reference.
    EXPECT_TRUE(answer_ray_cast(pick(0, {20, 32}), mComponent, position, reference));
    EXPECT_LT(position.x, 0.0f);
    EXPECT_EQ(reference.targetUUID, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(reference.nodeName, 0u);
    // A miss answers false and leaves the largest float.
    EXPECT_FALSE(answer_ray_cast(pick(0, {32, 32}), mComponent, position, reference));
    EXPECT_EQ(position.x, FLT_MAX);
    EXPECT_EQ(position.z, FLT_MAX);
    EXPECT_EQ(reference.targetUUID, 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(ScenePickingTest, ARayHitsWithinItsRangeOnly) {
    load_two_boxes();
    const RayCastResult hit = trace(float3(2, 0, 10), float3(0, 0, -1), float2(0, 100));
    EXPECT_EQ(hit.instance, 1u);
    EXPECT_NEAR(hit.position.x, 2.0f, 1e-5f);
    EXPECT_GT(hit.position.z, 0.0f);
    EXPECT_LT(hit.position.z, 1.0f);
    struct Case {
        float3 origin, direction;
        float2 range;
        uint32_t instance;
    };
    for (const Case& c : {Case{float3(2, 0, 10), float3(0, 0, -1), float2(0, 5), kRayCastMiss},   // too short
                          Case{float3(2, 0, 10), float3(0, 0, 1), float2(0, 100), kRayCastMiss},  // away
                          Case{float3(-9, 0, 0), float3(1, 0, 0), float2(0, 100), 0u},            // the left first
                          Case{float3(0, 9, 0), float3(0, -1, 0), float2(0, 100), kRayCastMiss},  // between them
                          Case{float3(2, 0, 10), float3(0, 0, 0), float2(0, 100), kRayCastMiss}}) {
        EXPECT_EQ(trace(c.origin, c.direction, c.range).instance, c.instance)
            << c.origin.x << "," << c.origin.y << "," << c.origin.z;
    }
    // The second of two calls answers for itself.
    EXPECT_EQ(trace(float3(-2, 0, 10), float3(0, 0, -1), float2(0, 100)).instance, 0u);
    EXPECT_EQ(trace(float3(-2, 0, 10), float3(0, 0, 1), float2(0, 100)).instance, kRayCastMiss);
}

// An answer that cannot be read back is no hit, said with a line; the next
// cast answers again. The answer's is the last mapping of a cast.
TEST_F(ScenePickingTest, AnAnswerThatCannotBeReadIsAMissWithALine) {
    load_two_boxes();
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, UINT64_MAX);  // counts, fails none
    EXPECT_EQ(trace(float3(2, 0, 10), float3(0, 0, -1), float2(0, 100)).instance, 1u);
    const uint64_t mappings = vk_backend::vulkan_call_count(vk_backend::EVkCall::MapMemory);
    ASSERT_GT(mappings, 0u);
    log().clear();
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, mappings);
    EXPECT_EQ(trace(float3(2, 0, 10), float3(0, 0, -1), float2(0, 100)).instance, kRayCastMiss);
    vk_backend::reset_vulkan_call_faults();
    EXPECT_TRUE(log().contains("The ray cast's answer could not be read; nothing is hit."));
    EXPECT_EQ(trace(float3(2, 0, 10), float3(0, 0, -1), float2(0, 100)).instance, 1u);
}

// Clipped materials make their instances non-opaque in the acceleration
// structure; picks and rays still see such surfaces whole, cut-away parts
// included.
TEST_F(ScenePickingTest, ClippedSurfacesArePickedWhole) {
    CameraAsset camera;
    camera.position = float3(0, 0, 10);
    camera.resolution = {64, 64};
    InstanceAsset cut = mesh_instance(7, "cut", box(), float3(2, 0, 0));
    cut.matOverride.set_properties(EMaterialProperty::Clipping);
    cut.matOverride.set_properties(EMaterialProperty::AlbedoColor);
    cut.matOverride.clipping = EMaterialClipping::On;
    cut.matOverride.albedoColor = float4(1, 1, 1, 0);
    load(scene_asset("top.scene", {cut}, {camera}));
    allocate(InteropCounts{}, {});
    EXPECT_EQ(pick(0, {44, 32}).instance, 0u);
    EXPECT_EQ(trace(float3(2, 0, 10), float3(0, 0, -1), float2(0, 100)).instance, 0u);
}

TEST_F(ScenePickingTest, CameraIndicesOutsideTheRecordsMissAndTheMainCameraIsTheLast) {
    load_two_boxes();
    EXPECT_EQ(pick(5, {44, 32}).instance, kRayCastMiss);
    EXPECT_EQ(pick(0, {64, 32}).instance, kRayCastMiss);  // past the image
    // The main camera: placed where the scene camera is, it sees the same.
    GpuCamera& main = mScene->cameras().get(kMainCamera);
    main = mScene->cameras().get(0);
    mScene->cameras().upload_main_camera(mCmd);
    run();
    EXPECT_EQ(pick(0xFFFFFFFFu, {44, 32}).instance, 1u);
}

TEST_F(ScenePickingTest, AMovedCameraPicksFromItsNewPose) {
    load_two_boxes();
    allocate(InteropCounts{0, 1, 0, 0, 0}, {});
    // Turned 90 degrees about y and moved to x = 10: it now looks down -x at the right box.
    const float3 position(10, 0, 0);
    const quaternion turn = quaternion_from_axis_angle(float3(0, 1, 0), 1.5707964f);
    cuda_write(mBuffers.cameraPositionBuffer, &position, 12);
    cuda_write(mBuffers.cameraRotationBuffer, &turn, 16);
    frame();
    const RayCastResult r = pick(0, {32, 32});
    EXPECT_EQ(r.instance, 1u);
    EXPECT_GT(r.position.x, 2.0f);
    EXPECT_LT(r.position.x, 3.0f);
}

TEST_F(ScenePickingTest, ASceneWithoutATopLevelIsReported) {
    // Nothing built: no top level to trace against.
    EXPECT_EQ(trace(float3(0, 0, 10), float3(0, 0, -1), float2(0, 100)).instance, kRayCastMiss);
    EXPECT_EQ(log().count("Assertion failed: i < mSize"), 1u);
}

}  // namespace
}  // namespace qel::test
