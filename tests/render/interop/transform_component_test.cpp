// The caller's poses and geometry, written through CUDA into the shared
// buffers, drive the GPU scene: references map to the entities the scene
// instance really made, rigid bodies move their entity and top-level
// instance, deformable objects their vertices and triangles, cameras their
// records.
#include <cmath>
#include <cstring>

#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/transform.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_types.h"
#include "interop_fixture.h"
#include "render/scene/gpu_camera.h"
#include "render/components/scene_picking.h"

namespace qel::test {
namespace {

SceneReference ref(uint64_t uuid, const char* name) { return SceneReference{uuid, name_id(name)}; }

void expect_matrix_near(const float4x4& got, const float4x4& want, float tolerance, const char* what) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(got.m[r][c], want.m[r][c], tolerance) << what << " [" << r << "][" << c << "]";
}

class TransformComponentTest : public InteropTest {
protected:
    RayCastResult trace(float3 origin, float3 direction) {
        ScenePicking picking(memory_globals::system_allocator());
        picking.startup(device(), sMain);
        TraceRequest request;
        request.queue = queue();
        request.cmd = mCmd;
        request.scene = mScene;
        request.origin = origin;
        request.direction = direction;
        request.range = float2(0.0f, 100.0f);
        const RayCastResult result = picking.trace(request);
        backend::reset_command_buffer(mCmd);
        return result;
    }
    // The caller's pose of the first driven body: at `position`, unturned.
    void drive_first_body(float3 position) {
        const quaternion identity;
        cuda_write(mBuffers.rigidPositionBuffer, &position, 12);
        cuda_write(mBuffers.rigidRotationBuffer, &identity, 16);
    }
};

// Entities the scene instance makes, in order: a (0); the refused dynamic
// mesh makes none; the sub-scene makes x, y, z of its nested sub-scene (1-3)
// and b (4); c (5). Walking the instance lists alone would put c at 4 and b at 3.
// A name inside the sub-scene is found at any depth (y, inside its nested one).
TEST_F(TransformComponentTest, ReferencesNameTheEntitiesTheSceneInstanceMade) {
    const AssetRef mesh = box();
    const AssetRef nested = scene_asset("nested.scene", {mesh_instance(50, "x", mesh, float3(1, 0, 0)),
                                                         mesh_instance(51, "y", mesh, float3(2, 0, 0)),
                                                         mesh_instance(52, "z", mesh, float3(3, 0, 0))});
    const AssetRef sub = scene_asset("sub.scene", {sub_scene_instance(40, "n", nested, float3(0, 0, 0)),
                                                   mesh_instance(41, "b", mesh, float3(4, 0, 0))});
    const AssetRef top = scene_asset("top.scene", {mesh_instance(1, "a", mesh, float3(0, 0, 0)),
                                                   dynamic_instance(2, "d", 0, 12),
                                                   sub_scene_instance(3, "s", sub, float3(0, 0, 0)),
                                                   mesh_instance(4, "c", mesh, float3(5, 0, 0))});
    load(top);
    ASSERT_EQ(mInstance->meshInstances.size(), 6u);
    allocate(InteropCounts{}, {ref(4, "c"), ref(3, "b"), ref(1, "a"), ref(1, "missing"), ref(1, "a"),
                               ref(3, "nothing here"), ref(2, "d"), ref(3, "y")});

    struct Case {
        uint32_t reference, entity;
        float x;  // where the named instance was placed
    };
    for (Case c : {Case{0, 5, 5.0f}, Case{1, 4, 4.0f}, Case{2, 0, 0.0f}, Case{3, kUnmapped, 0.0f},
                   Case{4, kUnmapped, 0.0f}, Case{5, kUnmapped, 0.0f}, Case{6, kUnmapped, 0.0f}, Case{7, 2, 2.0f}}) {
        EXPECT_EQ(mComponent->indirection()[c.reference], c.entity) << "reference " << c.reference;
        if (c.entity != kUnmapped) {
            EXPECT_EQ(mInstance->meshInstances[c.entity]->position.x, c.x) << "reference " << c.reference;
            EXPECT_EQ(mComponent->reference_of_instance(c.entity), c.reference);
        }
    }
    // The duplicate of "a" is refused and does not take the instance over.
    EXPECT_EQ(mComponent->reference_of_instance(0), 2u);
    EXPECT_EQ(mComponent->reference_of_instance(1), kUnmapped);
    EXPECT_EQ(log().count("Multiple references at pointing to the same instance."), 1u);
    EXPECT_TRUE(log().has("Interop Transform: Could not find instance for scene ref 'missing' (UUID: 1)."));
    EXPECT_TRUE(log().has("Interop Transform: Could not find instance for scene ref 'd' (UUID: 2)."));
    EXPECT_FALSE(log().contains("nothing here"));  // a name missing inside a sub-scene is not reported
}

TEST_F(TransformComponentTest, AnUnloadedSceneLeavesNoMapping) {
    const AssetRef mesh = box();
    load(scene_asset("top.scene", {mesh_instance(1, "a", mesh, float3(0, 0, 0))}));
    allocate(InteropCounts{1, 0, 0, 0, 0}, {ref(1, "a")});
    ASSERT_EQ(mComponent->indirection()[0], 0u);
    mComponent->unbind_scene();
    EXPECT_EQ(mComponent->indirection()[0], kUnmapped);
    EXPECT_EQ(mComponent->reference_of_instance(0), kUnmapped);

    // A pose written after the unload drives nothing.
    const float position[3] = {0, 7, 0};
    const float rotation[4] = {0, 0, 0, 1};
    cuda_write(mBuffers.rigidPositionBuffer, position, sizeof(position));
    cuda_write(mBuffers.rigidRotationBuffer, rotation, sizeof(rotation));
    frame();
    const std::vector<GpuEntity> entities = read<GpuEntity>(mScene->entity_buffer(), 1);
    EXPECT_EQ(entities[0].world.m[3][1], 0.0f);
}

TEST_F(TransformComponentTest, ABindingOfAMissingSceneIsReported) {
    load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, 0))}));
    Vector<SceneReference> list(memory_globals::system_allocator());
    ASSERT_TRUE(list.push_back(ref(1, "a")));
    ASSERT_TRUE(mComponent->set_interop(mBuffers, list));
    EXPECT_TRUE(mComponent->bind_scene(make_asset_ref("absent.scene", EAssetType::Scene), *mInstance));
    EXPECT_TRUE(log().has("Interop Transform: Sub-scene asset not ready."));
    EXPECT_EQ(mComponent->indirection()[0], kUnmapped);
}

TEST_F(TransformComponentTest, ARigidPoseWrittenThroughCudaMovesItsEntityAndItsHit) {
    const AssetRef mesh = box();
    load(scene_asset("top.scene", {mesh_instance(1, "still", mesh, float3(-3, 0, 0)),
                                   mesh_instance(2, "moved", mesh, float3(3, 0, 0))}));
    allocate(InteropCounts{1, 0, 0, 0, 0}, {ref(2, "moved")});
    const std::vector<GpuEntity> before = read<GpuEntity>(mScene->entity_buffer(), 2);
    ASSERT_EQ(trace(float3(3, 0, 10), float3(0, 0, -1)).instance, 1u);

    const float3 position(0, 4, -2);
    const quaternion rotation = quaternion_normalize(quaternion(0.2f, 0.5f, -0.1f, 0.8f));
    cuda_write(mBuffers.rigidPositionBuffer, &position, 12);
    cuda_write(mBuffers.rigidRotationBuffer, &rotation, 16);
    frame();

    const std::vector<GpuEntity> after = read<GpuEntity>(mScene->entity_buffer(), 2);
    const float4x4 world = float4x4_from_trs(position, rotation, float3(1, 1, 1));
    expect_matrix_near(after[1].world, world, 1e-5f, "world");
    expect_matrix_near(after[1].worldInverse, float4x4_inverse(world), 1e-4f, "inverse");
    EXPECT_EQ(std::memcmp(&after[0], &before[0], sizeof(GpuEntity)), 0);  // the undriven entity is untouched
    EXPECT_EQ(std::memcmp(&after[1].scale, &before[1].scale, 176 - 128), 0);  // everything after the matrices

    // The top level was rebuilt from the written instance transform.
    EXPECT_EQ(trace(float3(3, 0, 10), float3(0, 0, -1)).instance, kRayCastMiss);
    const RayCastResult hit = trace(float3(0, 4, 10), float3(0, 0, -1));
    EXPECT_EQ(hit.instance, 1u);
    EXPECT_GT(hit.position.z, -2.0f);
    EXPECT_LT(hit.position.z, 0.0f);
    EXPECT_EQ(trace(float3(-3, 0, 10), float3(0, 0, -1)).instance, 0u);
}

// A body moved on the CPU (a scene update, as animation makes) and a body
// driven by the caller in the same frame: the top level holds both poses.
TEST_F(TransformComponentTest, ACpuMoveKeepsTheDriverPoseOfAnotherBody) {
    const AssetRef mesh = box();
    load(scene_asset("top.scene", {mesh_instance(1, "animated", mesh, float3(-3, 0, 0)),
                                   mesh_instance(2, "driven", mesh, float3(3, 0, 0))}));
    allocate(InteropCounts{1, 0, 0, 0, 0}, {ref(2, "driven")});
    drive_first_body(float3(0, 4, -2));
    frame();
    ASSERT_EQ(trace(float3(0, 4, 10), float3(0, 0, -1)).instance, 1u);

    mInstance->meshInstances[0]->position = float3(-3, -4, 0);
    ASSERT_TRUE(mScene->update(*mInstance, true));
    frame();
    EXPECT_EQ(trace(float3(0, 4, 10), float3(0, 0, -1)).instance, 1u) << "the driven pose was overwritten";
    EXPECT_EQ(trace(float3(3, 0, 10), float3(0, 0, -1)).instance, kRayCastMiss);
    EXPECT_EQ(trace(float3(-3, -4, 10), float3(0, 0, -1)).instance, 0u) << "the CPU move did not arrive";
    EXPECT_EQ(trace(float3(-3, 0, 10), float3(0, 0, -1)).instance, kRayCastMiss);
}

// Frames without a new write from the caller keep the driven pose, also when
// CPU moves of the bodies around it copy a range of records over its own.
TEST_F(TransformComponentTest, CpuMovesAcrossADrivenBodyDoNotUndoItsPose) {
    const AssetRef mesh = box();
    load(scene_asset("top.scene", {mesh_instance(1, "first", mesh, float3(-3, 0, 0)),
                                   mesh_instance(2, "driven", mesh, float3(3, 0, 0)),
                                   mesh_instance(3, "last", mesh, float3(6, 0, 0))}));
    allocate(InteropCounts{1, 0, 0, 0, 0}, {ref(2, "driven")});
    const float3 driven(0, 4, -2);
    drive_first_body(driven);
    frame();
    frame();  // nothing new: the copy is not repeated, the pose stays
    ASSERT_EQ(trace(float3(0, 4, 10), float3(0, 0, -1)).instance, 1u);

    mInstance->meshInstances[0]->position = float3(-3, -4, 0);
    mInstance->meshInstances[2]->position = float3(6, -4, 0);
    ASSERT_TRUE(mScene->update(*mInstance, true));
    frame();
    const float4x4 world = float4x4_from_trs(driven, quaternion(), float3(1, 1, 1));
    expect_matrix_near(read<GpuEntity>(mScene->entity_buffer(), 3)[1].world, world, 1e-5f, "driven world");
    EXPECT_EQ(trace(float3(0, 4, 10), float3(0, 0, -1)).instance, 1u) << "the driven pose was overwritten";
    EXPECT_EQ(trace(float3(3, 0, 10), float3(0, 0, -1)).instance, kRayCastMiss);
    EXPECT_EQ(trace(float3(6, -4, 10), float3(0, 0, -1)).instance, 2u) << "the CPU move did not arrive";
}

TEST_F(TransformComponentTest, CameraPosesRebuildTheirRecords) {
    CameraAsset a, b;
    a.resolution = {64, 48};
    b.position = float3(1, 2, 3);
    load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, 0))}, {a, b}));
    const std::vector<GpuCamera> before = read<GpuCamera>(mScene->cameras().buffer(), 3);
    allocate(InteropCounts{0, 2, 0, 0, 0}, {});
    const float positions[6] = {0, 0, 5, -4, 1, 0};
    const quaternion q0 = quaternion_normalize(quaternion(0, 0.3f, 0, 0.95f));
    const quaternion q1 = quaternion_normalize(quaternion(0.1f, -0.7f, 0.2f, 0.6f));
    const quaternion rotations[2] = {q0, q1};
    cuda_write(mBuffers.cameraPositionBuffer, positions, sizeof(positions));
    cuda_write(mBuffers.cameraRotationBuffer, rotations, sizeof(rotations));
    frame();
    const std::vector<GpuCamera> after = read<GpuCamera>(mScene->cameras().buffer(), 3);
    for (uint32_t i = 0; i < 2; ++i) {
        GpuCamera want = before[i];
        gpu_camera::set_position(want, float3(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]));
        gpu_camera::set_rotation(want, rotations[i]);
        gpu_camera::update_matrices(want);
        EXPECT_EQ(after[i].position.x, want.position.x) << i;
        EXPECT_EQ(after[i].position.z, want.position.z) << i;
        EXPECT_EQ(after[i].rotationXY, want.rotationXY) << i;
        EXPECT_EQ(after[i].rotationZW, want.rotationZW) << i;
        expect_matrix_near(after[i].viewRotation, want.viewRotation, 1e-5f, "viewRotation");
        expect_matrix_near(after[i].viewProjection, want.viewProjection, 1e-4f, "viewProjection");
        expect_matrix_near(after[i].inverseViewProjection, want.inverseViewProjection, 1e-3f, "inverse");
        EXPECT_EQ(after[i].widthHeight, before[i].widthHeight) << i;  // the lens and image stay
    }
    // The main camera, after the scene cameras, is not written.
    EXPECT_EQ(std::memcmp(&after[2], &before[2], sizeof(GpuCamera)), 0);
}

// A camera pose that is not finite leaves the record with the last finite
// one (picks and frames read no NaN) and is reported for that camera only;
// the next finite pose is written again.
TEST_F(TransformComponentTest, ACameraPoseThatIsNotFiniteKeepsTheLastFiniteRecord) {
    CameraAsset a, b;
    load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, 0))}, {a, b}));
    allocate(InteropCounts{0, 2, 0, 0, 0}, {});
    const quaternion identity, turned = quaternion_normalize(quaternion(0, 0.3f, 0, 0.95f));
    auto write_poses = [&](float3 first, quaternion firstRotation) {
        const float3 positions[2] = {first, float3(-4, 1, 0)};
        const quaternion rotations[2] = {firstRotation, turned};
        cuda_write(mBuffers.cameraPositionBuffer, positions, sizeof(positions));
        cuda_write(mBuffers.cameraRotationBuffer, rotations, sizeof(rotations));
        frame();
        mComponent->report_poses();
        return read<GpuCamera>(mScene->cameras().buffer(), 3);
    };
    const std::vector<GpuCamera> good = write_poses(float3(0, 0, 5), identity);
    ASSERT_FALSE(mComponent->camera_left_out(0));
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        const char* what;
        float3 position;
        quaternion rotation;
    };
    const Case cases[] = {{"nan position", float3(nan, 0, 5), identity},
                          {"infinite position", float3(0, inf, 5), identity},
                          {"nan rotation", float3(0, 0, 5), quaternion(nan, 0, 0, 1)}};
    for (const Case& c : cases) {
        log().clear();
        const std::vector<GpuCamera> after = write_poses(c.position, c.rotation);
        EXPECT_TRUE(mComponent->camera_left_out(0)) << c.what;
        EXPECT_FALSE(mComponent->camera_left_out(1)) << c.what;
        EXPECT_EQ(std::memcmp(&after[0], &good[0], sizeof(GpuCamera)), 0) << c.what;
        EXPECT_EQ(std::memcmp(&after[1], &good[1], sizeof(GpuCamera)), 0) << c.what;
        // Once while it lasts: only the first of the cases in a row warns.
        EXPECT_EQ(log().count("Interop Transform: Camera 0 has a pose that is not finite; its frames are not rendered "
                              "until a finite pose arrives."),
                  &c == cases ? 1u : 0u)
            << c.what;
    }
    const std::vector<GpuCamera> back = write_poses(float3(1, 0, 5), identity);
    EXPECT_FALSE(mComponent->camera_left_out(0));
    EXPECT_EQ(back[0].position.x, 1.0f);
}

// The status words of the bodies are made again at the next frame when the
// device could not make them: that frame fails and says so, the next one
// moves the ball where the caller put it.
TEST_F(TransformComponentTest, APoseStatusBufferThatCannotBeMadeFailsOnlyItsFrame) {
    load(scene_asset("top.scene", {mesh_instance(1, "ball", box(), float3(3, 0, 0))}));
    allocate(InteropCounts{1, 0, 0, 0, 0}, {ref(1, "ball")});
    // The first frame makes the indirection table's two buffers, then the status words.
    vk_backend::fail_device_allocation(3);
    const char* line = "The device could not make the pose status buffer; the frame is not rendered.";
    for (uint32_t f = 0; f < 3; ++f) {
        const float3 position(0, float(f + 1), 0);
        drive_first_body(position);
        log().clear();
        const bool rendered = mComponent->on_pre_render(mCmd, *mScene);
        mScene->upload_entities(mCmd);
        mScene->update_rtas(mCmd);
        run();
        const float y = read<GpuEntity>(mScene->entity_buffer(), 1)[0].world.m[3][1];
        if (f == 0) {
            EXPECT_FALSE(rendered);
            EXPECT_TRUE(log().has(line));
            EXPECT_NE(mComponent->indirection_buffer(), nullptr);  // only the status words failed
            EXPECT_EQ(y, 0.0f);
        } else {
            EXPECT_TRUE(rendered) << f;
            EXPECT_FALSE(log().has(line)) << f;
            EXPECT_EQ(y, position.y) << f;
        }
    }
    vk_backend::fail_device_allocation(0);
}

// A frame whose indirection table or status words cannot be written (their
// buffer does not map) fails and says so; the next frame makes them again and
// moves the ball where the caller put it.
TEST_F(TransformComponentTest, ATableOrStatusWriteThatCannotMapFailsOnlyItsFrame) {
    load(scene_asset("top.scene", {mesh_instance(1, "ball", box(), float3(3, 0, 0))}));
    allocate(InteropCounts{1, 0, 0, 0, 0}, {ref(1, "ball")});
    Vector<SceneReference> list(memory_globals::system_allocator());
    ASSERT_TRUE(list.push_back(ref(1, "ball")));
    const struct {
        uint64_t mapping;  // of the frame: the indirection table's write, then the status words' zeroing
        const char* line;
    } cases[] = {{1, "The indirection table could not be written; the frame is not rendered."},
                 {2, "The device could not make the pose status buffer; the frame is not rendered."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new hand-over: the first frame writes the table and the status words anew.
        ASSERT_TRUE(mComponent->set_interop(mBuffers, list));
        ASSERT_TRUE(mComponent->bind_scene(mInstance->sceneAsset, *mInstance));
        for (uint32_t f = 0; f < 2; ++f) {
            const float3 position(0, float(c.mapping * 10 + f + 1), 0);
            drive_first_body(position);
            log().clear();
            if (f == 0) vk_backend::fail_device_mapping(c.mapping);
            const bool rendered = mComponent->on_pre_render(mCmd, *mScene);
            vk_backend::fail_device_mapping(0);
            mScene->upload_entities(mCmd);
            mScene->update_rtas(mCmd);
            run();
            const float y = read<GpuEntity>(mScene->entity_buffer(), 1)[0].world.m[3][1];
            EXPECT_EQ(rendered, f != 0) << f;
            EXPECT_EQ(log().has(c.line), f == 0) << f;
            if (f == 0) {
                EXPECT_NE(y, position.y);  // the body stays where it was
            } else {
                EXPECT_EQ(y, position.y);
            }
        }
    }
}

// A status read that cannot map fails its frame and leaves the words
// pending: the next read reports the camera whose pose was not finite.
TEST_F(TransformComponentTest, AStatusReadThatCannotMapIsReadAgainAtTheNextCall) {
    CameraAsset a;
    load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, 0))}, {a}));
    allocate(InteropCounts{0, 1, 0, 0, 0}, {});
    const float3 position(std::nanf(""), 0, 5);
    const quaternion identity;
    cuda_write(mBuffers.cameraPositionBuffer, &position, 12);
    cuda_write(mBuffers.cameraRotationBuffer, &identity, 16);
    frame();
    log().clear();
    vk_backend::fail_device_mapping(1);
    EXPECT_FALSE(mComponent->report_poses());
    vk_backend::fail_device_mapping(0);
    EXPECT_TRUE(log().has("The pose status could not be read back; the frame is not rendered."));
    EXPECT_FALSE(mComponent->camera_left_out(0));
    EXPECT_TRUE(mComponent->report_poses());
    EXPECT_TRUE(mComponent->camera_left_out(0));
    EXPECT_EQ(log().count("Interop Transform: Camera 0 has a pose that is not finite; its frames are not rendered "
                          "until a finite pose arrives."),
              1u);
}

// A quad of four vertices as two triangles in the plane z = depth.
struct Quad {
    float positions[12];
    float uvs[8];
    uint32_t triangles[6] = {0, 1, 2, 2, 1, 3};
    explicit Quad(float depth, float x0) {
        const float p[12] = {x0, 0, depth, x0 + 1, 0, depth, x0, 1, depth, x0 + 1, 1, depth};
        const float t[8] = {0, 0, 1, 0, 0, 1, 1, 1};
        std::memcpy(positions, p, sizeof(p));
        std::memcpy(uvs, t, sizeof(t));
    }
};

TEST_F(TransformComponentTest, DeformableVerticesAndTrianglesFollowTheirBuffers) {
    const AssetRef mesh = box();
    // Two deformable objects packed back to back; the box between them is a rigid body's.
    load(scene_asset("top.scene", {dynamic_instance(1, "first", 4, 2), mesh_instance(2, "box", mesh, float3(0, 0, -20)),
                                   dynamic_instance(3, "second", 4, 2)}));
    allocate(InteropCounts{1, 0, 8, 4, 2}, {ref(2, "box"), ref(1, "first"), ref(3, "second")});
    const Quad first(-1.0f, 0.0f), second(-2.0f, 5.0f);
    float positions[24], uvs[16];
    uint32_t triangles[12];
    std::memcpy(positions, first.positions, 48);
    std::memcpy(positions + 12, second.positions, 48);
    std::memcpy(uvs, first.uvs, 32);
    std::memcpy(uvs + 8, second.uvs, 32);
    std::memcpy(triangles, first.triangles, 24);
    std::memcpy(triangles + 6, second.triangles, 24);
    triangles[6 + 2] = 9;  // names a vertex the second object does not have
    cuda_write(mBuffers.deformVertexPositionBuffer, positions, sizeof(positions));
    cuda_write(mBuffers.deformVertexUVBuffer, uvs, sizeof(uvs));
    cuda_write(mBuffers.deformTriangleIndexBuffer, triangles, sizeof(triangles));
    const float3 boxPosition(0, 0, -20);
    const quaternion identity;
    cuda_write(mBuffers.rigidPositionBuffer, &boxPosition, 12);
    cuda_write(mBuffers.rigidRotationBuffer, &identity, 16);
    frame();

    const std::vector<MeshVertex> vertices = read<MeshVertex>(mScene->vertex_buffer(), mScene->vertex_count());
    const std::vector<uint32_t> words = read<uint32_t>(mScene->meshlet_buffer(), mScene->meshlet_words().size());
    for (uint32_t object = 0; object < 2; ++object) {
        const GpuEntity& entity = mScene->entities()[object == 0 ? 0 : 2];
        const uint32_t base = entity.firstVertexBlock * kVertexBlockSize;
        for (uint32_t v = 0; v < 4; ++v) {
            EXPECT_EQ(vertices[base + v].position.x, positions[12 * object + 3 * v]) << object << " " << v;
            EXPECT_EQ(vertices[base + v].position.z, positions[12 * object + 3 * v + 2]) << object << " " << v;
            EXPECT_EQ(vertices[base + v].uv.y, uvs[8 * object + 2 * v + 1]) << object << " " << v;
        }
        const uint32_t word = mScene->instances()[entity.firstInstance].meshletIndex * kMeshletWordCount;
        EXPECT_EQ(words[word + 3], base + 2) << object;
        EXPECT_EQ(words[word + 4], base + 1) << object;
        EXPECT_EQ(words[word + 5], base + 3) << object;
        if (object == 0) {
            EXPECT_EQ(words[word + 0], base + 0);
            EXPECT_EQ(words[word + 2], base + 2);
        } else {
            // The triangle with a vertex past the object's own is made degenerate.
            EXPECT_EQ(words[word + 0], base);
            EXPECT_EQ(words[word + 1], base);
            EXPECT_EQ(words[word + 2], base);
        }
    }
    // The rebuilt bottom levels follow: the first quad is hit where its buffer put it.
    const RayCastResult hit = trace(float3(0.6f, 0.2f, 5), float3(0, 0, -1));
    EXPECT_EQ(hit.instance, 0u);
    EXPECT_NEAR(hit.position.z, -1.0f, 1e-5f);
    // Of the second only the kept triangle (vertices 2, 1, 3) is hit.
    EXPECT_EQ(trace(float3(5.75f, 0.75f, 5), float3(0, 0, -1)).instance, 2u);
    EXPECT_EQ(trace(float3(5.1f, 0.1f, 5), float3(0, 0, -1)).instance, kRayCastMiss);
}

TEST_F(TransformComponentTest, ActiveTrianglesAndUnmappedObjectsAreRespected) {
    load(scene_asset("top.scene", {dynamic_instance(1, "quad", 4, 2)}));
    allocate(InteropCounts{0, 0, 8, 4, 2}, {ref(1, "quad"), ref(1, "not there")});
    mScene->set_active_triangles(0, 1);
    mScene->upload_entities(mCmd);
    const Quad quad(-1.0f, 0.0f);
    float positions[24] = {}, uvs[16] = {};
    uint32_t triangles[12] = {};
    std::memcpy(positions, quad.positions, 48);
    std::memcpy(triangles, quad.triangles, 24);
    cuda_write(mBuffers.deformVertexPositionBuffer, positions, sizeof(positions));
    cuda_write(mBuffers.deformVertexUVBuffer, uvs, sizeof(uvs));
    cuda_write(mBuffers.deformTriangleIndexBuffer, triangles, sizeof(triangles));
    log().clear();
    frame();
    EXPECT_EQ(log().count("Interop Transform: Invalid entity index in indirection table."), 1u);
    EXPECT_EQ(trace(float3(0.25f, 0.25f, 5), float3(0, 0, -1)).instance, 0u);
    EXPECT_EQ(trace(float3(0.75f, 0.75f, 5), float3(0, 0, -1)).instance, kRayCastMiss);  // beyond the active count
}

// A deformable object's reference names its dynamic mesh by the name it has
// inside the sub-scene the reference's uuid names, nested at any depth.
TEST_F(TransformComponentTest, ADynamicMeshNestedInSubScenesIsFoundAndDriven) {
    const AssetRef inner = scene_asset("inner.scene", {dynamic_instance(50, "cloth", 4, 2)});
    const AssetRef middle = scene_asset("middle.scene", {sub_scene_instance(40, "n", inner, float3(0, 0, 0))});
    load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, -20)),
                                   sub_scene_instance(3, "s", middle, float3(0, 0, 0))}));
    ASSERT_EQ(mInstance->meshInstances.size(), 2u);
    Vector<SceneReference> list(memory_globals::system_allocator());
    ASSERT_TRUE(list.push_back(ref(3, "cloth")));
    EXPECT_TRUE(check_deformable_references(mInstance->sceneAsset, mScene->entities(), list, 0, 1, "test"));
    allocate(InteropCounts{0, 0, 4, 2, 1}, {ref(3, "cloth")});
    ASSERT_EQ(mComponent->indirection()[0], 1u);
    const Quad quad(-1.0f, 0.0f);
    cuda_write(mBuffers.deformVertexPositionBuffer, quad.positions, sizeof(quad.positions));
    cuda_write(mBuffers.deformVertexUVBuffer, quad.uvs, sizeof(quad.uvs));
    cuda_write(mBuffers.deformTriangleIndexBuffer, quad.triangles, sizeof(quad.triangles));
    log().clear();
    frame();
    EXPECT_FALSE(log().has("Interop Transform: Invalid entity index in indirection table."));
    const RayCastResult hit = trace(float3(0.5f, 0.5f, 5), float3(0, 0, -1));
    EXPECT_EQ(hit.instance, 1u);
    EXPECT_NEAR(hit.position.z, -1.0f, 1e-5f);
}

TEST_F(TransformComponentTest, BufferSetCountsDescribeTheBuffersThatExist) {
    load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, 0))}));
    struct Case {
        InteropCounts counts;
        bool rigid, cameras, deform;
        uint32_t rigidCount, deformVertices, deformTriangles, deformObjects;
    };
    for (const Case& c : {Case{{2, 0, 0, 5, 1}, true, false, false, 2, 0, 0, 0},
                          Case{{0, 3, 10, 4, 2}, false, true, true, 0, 10, 4, 2}}) {
        create_interop_scene_buffers(device(), c.counts, mBuffers);
        EXPECT_EQ(mBuffers.rigidPositionBuffer != nullptr, c.rigid);
        EXPECT_EQ(mBuffers.rigidRotationBuffer != nullptr, c.rigid);
        EXPECT_EQ(mBuffers.cameraPositionBuffer != nullptr, c.cameras);
        EXPECT_EQ(mBuffers.cameraRotationBuffer != nullptr, c.cameras);
        EXPECT_EQ(mBuffers.deformVertexPositionBuffer != nullptr, c.deform);
        EXPECT_EQ(mBuffers.deformTriangleIndexBuffer != nullptr, c.deform);
        EXPECT_EQ(mBuffers.rigidCount, c.rigidCount);
        EXPECT_EQ(mBuffers.deformVertexCount, c.deformVertices);
        EXPECT_EQ(mBuffers.deformTriangleCount, c.deformTriangles);
        EXPECT_EQ(mBuffers.deformObjectCount, c.deformObjects);
        EXPECT_EQ(mBuffers.deformFirstReference, c.counts.rigid);
    }
    ASSERT_TRUE(create_interop_color_buffer(device(), 1024, 1024, mBuffers));
    EXPECT_EQ(mBuffers.colorBufferSize, 3u * 1024 * 1024);
}

TEST_F(TransformComponentTest, NoReferencesStillMakeAnIndirectionBuffer) {
    load(scene_asset("top.scene", {mesh_instance(1, "a", box(), float3(0, 0, 0))}));
    allocate(InteropCounts{}, {});
    frame();
    ASSERT_NE(mComponent->indirection_buffer(), nullptr);
    EXPECT_EQ(mComponent->indirection_buffer()->size, 1u);
}

}  // namespace
}  // namespace qel::test
