// The bridge's per-frame path takes nothing from the heap: the caller's
// state copied in through CUDA, and the transform component's recording
// beyond what the software driver allocates as it records, which must stay
// the same every frame (the one-off growth of the engine's table of the
// driver's blocks aside). Counted without the validation layer, whose own
// bookkeeping allocates.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "asset_db/scene_json.h"
#include "core/string_cache.h"
#include "gpu/cuda/cuda_interop.h"
#include "gpu/graphics_api.h"
#include "heap_counter.h"
#include "python/renderer/gpu_bridge.h"
#include "render/rendering_server.h"
#include "support/engine_scope.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

// Runs four frames and measures three spans in each: the CUDA update, the transform component's
// recording and the pose read-back. Frame 0 is counted but not checked for the update or the
// recording, so each one-off setup stays out of the checks.
TEST(BridgeHeap, FramesDrivenFromCudaTakeNothingFromTheHeap) {
    ASSERT_NE(dlopen(QEL_HOST_CUDA_LIBRARY, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    EngineScope engine(nullptr, EngineScope::Strings::WithCache);
    ASSERT_TRUE(backend::init_cuda());
    // The device is released only at the end, after the inner scope has shut the bridge down and
    // destroyed it, so the bridge never outlives the device it was started on.
    CudaDevice* cudaDevice = backend::retain_cuda_device(0u);
    ASSERT_NE(cudaDevice, nullptr);
    TempDir dir("qel_bridge_heap");
    {
        GPUBridge bridge;
        BridgeStartupParams params;
        // The bridge takes the device as an integer handle, so the pointer is passed through
        // reinterpret_cast.
        params.cudaDevice = reinterpret_cast<uint64_t>(cudaDevice);
        params.maxViewportWidth = params.maxViewportHeight = 64;
        params.renderMode = ERenderMode::Forward;
        ASSERT_TRUE(bridge.startup(params, QEL_ASSETS_DIR));
        Allocator* a = memory_globals::system_allocator();
        {
            SceneAsset scene(a);
            // Eight box instances with uuids 1 to 8; each reference pushed later must name the
            // same uuid and the same interned "box" to match one of them.
            for (uint64_t uuid = 1; uuid <= 8; ++uuid) {
                InstanceAsset i;
                i.uuid = uuid;
                i.name = Singleton<StringCache>::get()->intern("box");
                i.type = EInstanceType::Primitive;
                i.data.primitive.type = EPrimitiveType::Box;
                ASSERT_TRUE(scene.instanceArray.push_back(i));
            }
            CameraAsset camera;
            camera.resolution = {32, 32};
            ASSERT_TRUE(scene.cameraArray.push_back(camera));
            const std::string path = dir.path + "/scene.json";
            // The scene goes through a JSON file on disk, so loading takes the bridge's ordinary
            // file path.
            ASSERT_TRUE(write_scene_json_file(scene, path.c_str(), true));
            ASSERT_TRUE(bridge.load_scene_from_file(path.c_str()));

            BridgeUpdateDesc desc(a);
            desc.numRigidGeom = 8;
            desc.numCameras = 1;
            const StringId box = Singleton<StringCache>::get()->intern("box");
            for (uint64_t uuid = 1; uuid <= 8; ++uuid) ASSERT_TRUE(desc.references.push_back(SceneReference{uuid, box}));
            ASSERT_TRUE(bridge.allocate_scene_buffers(desc));
            // Eight entries of four floats, all zero except every fourth; for i = 2 that sets
            // poses[11] = 1.
            float poses[8 * 4] = {};
            for (uint32_t i = 0; i < 8; ++i) poses[4 * i + 3] = 1.0f;
            BridgeUpdateData data;
            data.numRigidGeom = 8;
            data.numCameras = 1;
            data.rigidGeomPosPtr = backend::cu_mem_allocate(cudaDevice, sizeof(poses));
            data.rigidGeomRotPtr = backend::cu_mem_allocate(cudaDevice, sizeof(poses));
            // The camera pointers reuse the geometry buffers, so the one camera reads the same
            // values as the geometry and needs no buffers of its own.
            data.camPosPtr = data.rigidGeomPosPtr;
            data.camRotPtr = data.rigidGeomRotPtr;
            ASSERT_TRUE(backend::cuda_mem_upload(data.rigidGeomPosPtr, poses, sizeof(poses)));
            ASSERT_TRUE(backend::cuda_mem_upload(data.rigidGeomRotPtr, poses, sizeof(poses)));

            TransformComponent& transforms = bridge.server()->transforms();
            RenderingScene& gpuScene = bridge.server()->renderer().gpu_scene();
            CommandQueue* queue = bridge.server()->renderer().command_queue();
            CommandBuffer* cmd = backend::create_command_buffer(bridge.server()->device(), ECommandBufferType::Graphics);
            uint64_t updates = 0, reads = 0, recordings[4] = {};
            // Every frame runs update, record, submit, wait and read in that order.
            for (uint32_t frame = 0; frame < 4; ++frame) {
                begin_heap_count();
                EXPECT_TRUE(bridge.update_scene_buffers(data));
                const uint64_t update = end_heap_count();
                // Frame 0's update is left out of the sum, because the first update may set things
                // up once.
                if (frame > 0) updates += update;
                // The command buffer is reset before recording and closed after it, so each frame
                // records into an empty buffer.
                backend::reset_command_buffer(cmd);
                begin_heap_count();
                transforms.on_pre_render(cmd, gpuScene);
                // The recording is counted by end_recording_count and stored per frame, because
                // the driver allocates as it records; only the sameness of that count from frame
                // to frame is checked.
                recordings[frame] = end_recording_count();
                backend::close_command_buffer(cmd);
                backend::submit_command_buffer(queue, cmd);
                // Waiting on the queue makes sure the GPU work has finished before report_poses
                // reads its output.
                backend::wait_command_queue(queue);
                // What the rigid pass left out is read after the wait.
                begin_heap_count();
                transforms.report_poses();
                reads += end_heap_count();
            }
            EXPECT_EQ(updates, 0u);
            EXPECT_EQ(reads, 0u);
            // Frames 2 and 3 are compared with frame 1, not frame 0, because frame 0 includes the
            // table's one-off growth.
            EXPECT_EQ(recordings[2], recordings[1]);
            EXPECT_EQ(recordings[3], recordings[1]);
            // Teardown reverses setup: the command buffer, the CUDA buffers and the scene go
            // first, then the bridge shuts down, and last the device is released.
            backend::destroy_command_buffer(cmd);
            backend::cu_mem_deallocate(cudaDevice, data.rigidGeomPosPtr);
            backend::cu_mem_deallocate(cudaDevice, data.rigidGeomRotPtr);
            bridge.unload_scene();
        }
        bridge.shutdown();
    }
    backend::release_cuda_device(cudaDevice);
}

}  // namespace
}  // namespace qel::test
