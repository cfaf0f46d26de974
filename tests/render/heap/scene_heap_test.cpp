// A built GPU scene's per-frame work (animation, entity, light, camera and
// material refresh, the staging writes) takes nothing from the heap. Counted on
// a device without the validation layer, whose bookkeeping allocates. The
// software driver allocates as it records each command (copies, barriers,
// builds); that recording is counted apart and must stay the same every frame,
// less the one-off growth of the engine's table of the driver's blocks.
#include <gtest/gtest.h>

#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "heap_counter.h"
#include "render/asset_system.h"
#include "render/scene/rendering_scene.h"
#include "scene_file_fixture.h"
#include "scene_fixture.h"
#include "support/engine_scope.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

// Builds a scene of 32 mesh entities alternating sphere and box, three lights, one camera and a
// three-keyframe track covering all 32 entities, then builds and uploads the scene's GPU copy.
// Each of four frames is split into two counted windows. The first window animates and updates the
// scene and must allocate nothing after frame 0. The second records the uploads of the camera, the
// lights and materials, and the entities, plus the acceleration-structure update, and must
// allocate the same amount from frame 1 on. Each frame is submitted and waited for before the next
// reset. A final readback of one entity's world translation shows that the animation took effect.
TEST(SceneHeap, FramesOfABuiltSceneTakeNothingFromTheHeap) {
    EngineScope engine(nullptr, EngineScope::Strings::WithCache);
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    VulkanDevice* device = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(device, nullptr);
    // The database outlives the inner block, where the test assets and the GPU scene that use it
    // are made and destroyed.
    Singleton<AssetDB>::create(memory_globals::system_allocator());
    {
        Allocator* a = memory_globals::system_allocator();
        TestAssets assets(a);
        const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
        const AssetRef sphere = assets.mesh("sphere", [](MeshAsset& m) { generate_sphere_mesh(&m, 1.0f, 16); });
        MaterialAsset tint;
        tint.set_properties(EMaterialProperty::AlbedoColor);
        tint.albedoColor = float4(0.2f, 0.4f, 0.6f, 1.0f);
        const AssetRef overrideRef = assets.material("tint", tint);
        SceneInstance instance(a);
        for (uint32_t i = 0; i < 32; ++i) {
            // Odd i gets the box and even i the sphere, placed at x = i; entities 0, 4, …, 28, 8
            // in all, also take the tint override.
            MeshInstanceEntity* e = add_mesh_entity(instance, i % 2 ? box : sphere, float3(float(i), 0, 0));
            if (i % 4 == 0) e->materialOverride = overrideRef;
        }
        for (uint32_t l = 0; l < 3; ++l) {
            LightEntity* light = a->make_new<LightEntity>();
            // The three lights take the light types cast from 0, 1 and 2.
            light->asset.type = static_cast<ELightType>(l);
            ASSERT_TRUE(instance.add_light(light));
        }
        ASSERT_TRUE(instance.add_camera(a->make_new<CameraEntity>()));
        // The 3 and 32 match the keyframe loop and the transform loop below.
        ASSERT_TRUE(instance.keyframes.init(3, 32, 1, kKeyframeDuration));
        for (uint32_t f = 0; f < 3; ++f) {
            ASSERT_TRUE(instance.keyframes.instanceFrames[f].transforms.resize(32));
            // Keyframe f places instance i at (i, f, 0), so only y changes with the keyframe
            // index.
            for (uint32_t i = 0; i < 32; ++i)
                instance.keyframes.instanceFrames[f].transforms[i].position = float3(float(i), float(f), 0);
        }

        CommandQueue* queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        CommandBuffer* cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        RenderingScene scene(a);
        scene.init(device);
        scene.build(instance);
        // The upload fills the GPU buffers once through queue and cmd, before the loop starts
        // resetting cmd.
        scene.upload(queue, cmd);

        uint64_t sceneAllocations = 0;
        uint64_t recordingAllocations[4] = {};
        for (uint32_t frame = 0; frame < 4; ++frame) {
            const bool counted = frame > 0;  // the first frame may size the driver's pools
            begin_heap_count();
            // Time steps by 0.004 s per frame: 0, 0.004, 0.008 and 0.012.
            instance.apply_animation(0.004f * float(frame));
            ASSERT_TRUE(scene.update(instance, true));
            // Closing this window here keeps the recording below in a count of its own.
            const uint64_t sceneWork = end_heap_count();
            if (counted) sceneAllocations += sceneWork;
            begin_heap_count();
            backend::reset_command_buffer(cmd);
            scene.cameras().upload_main_camera(cmd);
            scene.upload_lights_and_materials(cmd);
            scene.upload_entities(cmd);
            scene.update_rtas(cmd);
            backend::close_command_buffer(cmd);
            // The value is kept for every frame, but frame 0's is never compared.
            recordingAllocations[frame] = end_recording_count();
            backend::submit_command_buffer(queue, cmd);
            backend::wait_command_queue(queue);
        }
        // Only frames 1 to 3 add to this sum, so a single allocation in any of them fails the
        // check.
        EXPECT_EQ(sceneAllocations, 0u);
        EXPECT_EQ(recordingAllocations[2], recordingAllocations[1]);
        EXPECT_EQ(recordingAllocations[3], recordingAllocations[1]);
        // m[3][1] is the y of the world translation, the one component the keyframes change.
        EXPECT_NEAR(scene.entities()[3].world.m[3][1], 1.2f, 1e-5f);  // 0.012 s: keyframe 1.2

        scene.shutdown();
        backend::destroy_command_buffer(cmd);
    }
    Singleton<AssetDB>::destroy();
    backend::destroy_device(device);
    GraphicsAPI::reset_backend();
}

// The same over a scene file loaded by the asset system: primitives, glTF,
// OBJ and URDF meshes, three lights, an environment map, two cameras, splats
// and keyframe animation; every frame animates the sphere and moves the glTF
// model.
TEST(SceneHeap, FramesOfALoadedSceneFileTakeNothingFromTheHeap) {
    EngineScope engine(nullptr, EngineScope::Strings::WithCache);
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    VulkanDevice* device = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(device, nullptr);
    Allocator* a = memory_globals::system_allocator();
    Singleton<ShaderLibrary>::create(a);
    Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
    ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    // The asset system is started after the shader library has loaded, and it is shut down before
    // the library is destroyed.
    start_asset_system(a, QEL_ASSETS_DIR, device, nullptr);
    TempDir dir("qel_scene_heap");
    const std::string path = write_scene_files(dir.path);
    ASSERT_FALSE(path.empty()) << "tools/setup.sh installs assimp-testmodels and example-robot-data";
    SceneInstance* instance = load_scene_instance(path.c_str(), a);
    ASSERT_NE(instance, nullptr);
    // The entity count is checked first, so the indices kModelEntity and kSphereEntity used below
    // are in range.
    ASSERT_EQ(instance->meshInstances.size(), SceneFileValues::kEntityCount);
    const uint32_t model = SceneFileValues::kModelEntity;
    {
        CommandQueue* queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        CommandBuffer* cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        RenderingScene scene(a);
        scene.init(device);
        scene.build(*instance);
        scene.upload(queue, cmd);

        uint64_t sceneAllocations = 0;
        uint64_t recordingAllocations[4] = {};
        for (uint32_t frame = 0; frame < 4; ++frame) {
            begin_heap_count();
            // Time steps by 0.005 s per frame and reaches 0.015 s in frame 3.
            instance->apply_animation(0.005f * float(frame));
            // The model's y is set to the frame number by hand, so it ends at 3 in frame 3.
            instance->meshInstances[model]->position = float3(-3, float(frame), 0);
            ASSERT_TRUE(scene.update(*instance, true));
            const uint64_t sceneWork = end_heap_count();
            if (frame > 0) sceneAllocations += sceneWork;  // the first frame may size the driver's pools
            begin_heap_count();
            backend::reset_command_buffer(cmd);
            scene.cameras().upload_main_camera(cmd);
            scene.upload_lights_and_materials(cmd);
            scene.upload_entities(cmd);
            scene.update_rtas(cmd);
            backend::close_command_buffer(cmd);
            recordingAllocations[frame] = end_recording_count();
            backend::submit_command_buffer(queue, cmd);
            backend::wait_command_queue(queue);
        }
        EXPECT_EQ(sceneAllocations, 0u);
        EXPECT_EQ(recordingAllocations[2], recordingAllocations[1]);
        EXPECT_EQ(recordingAllocations[3], recordingAllocations[1]);
        // 15 ms: halfway to the third keyframe.
        EXPECT_NEAR(scene.entities()[SceneFileValues::kSphereEntity].world.m[3][1], 3.0f, 1e-5f);
        // An exact match holds here because y = 3 was assigned directly, not interpolated.
        EXPECT_EQ(scene.entities()[model].world.m[3][1], 3.0f);

        scene.shutdown();
        backend::destroy_command_buffer(cmd);
    }
    // The instance is unloaded after the GPU scene that was built from it has shut down, and
    // before the asset system that loaded it.
    unload_scene_instance(instance);
    shutdown_asset_system();
    Singleton<ShaderLibrary>::destroy();
    backend::destroy_device(device);
    GraphicsAPI::reset_backend();
}

}  // namespace
}  // namespace qel::test
