#pragma once
// GPUBridge: the engine object behind the Python renderer. It owns a
// rendering server, the GPU buffers it shares with CUDA (the caller's poses,
// cameras and deformable geometry in, the packed colour frame out) with
// their CUDA imports, and one CUDA output allocation that receives a copy of
// every frame. Every operation runs on the caller's thread and reports
// failures through the log and its result.
#include <cstdint>

#include "core/math/types.h"
#include "render/bridge_records.h"
#include "render/components/interop_buffer_set.h"

namespace qel {

class RenderingServer;
struct SceneInstance;
struct CudaDevice;
struct CudaExternalMemory;

class GPUBridge {
public:
    // The shared buffers' imports, in this order.
    enum Import : uint32_t {
        RigidPositions,
        RigidRotations,
        CameraPositions,
        CameraRotations,
        Color,
        DeformPositions,
        DeformUVs,
        DeformTriangles,
        ImportCount,
    };

    // params.cudaDevice holds the retained CudaDevice* in place of the ordinal.
    bool startup(const BridgeStartupParams& params, const char* resourcesPath);
    bool shutdown();
    bool load_scene_from_file(const char* path);
    bool unload_scene();
    bool allocate_scene_buffers(const BridgeUpdateDesc& desc);
    bool update_scene_buffers(const BridgeUpdateData& data);
    bool update_scene();
    // False once the window (when one is open) was asked to close.
    bool update();
    // The CUDA address of the frame (packed RGB8, rows of width x 3 bytes), or 0.
    uint64_t render_frame(uint32_t cameraIndex);
    bool pick_pixel(uint32_t cameraIndex, uint2 pixel, float3& position, SceneReference& reference);
    bool trace_ray(float3 origin, float3 direction, float2 range, float3& position, SceneReference& reference);
    bool set_env_map(uint32_t index);
    bool set_deform_entity_active_triangles(uint32_t deformIdx, uint32_t count);

    bool started() const { return mStarted; }
    RenderingServer* server() const { return mServer; }
    const BridgeUpdateData& update_data() const { return mUpdateData; }
    const InteropBufferSet& buffers() const { return mBuffers; }
    CudaExternalMemory* import(Import which) const { return mImports[which]; }
    uint64_t output() const { return mOutput; }
    // The resolution of a camera (the main camera for 0xFFFFFFFF); 0 x 0 without a server.
    uint2 camera_resolution(uint32_t cameraIndex) const;

private:
    bool check_started(const char* operation) const;
    // The resolution the scene asks for (not wrapped to the 16-bit field):
    // the scene camera's, or the main camera's.
    uint2 requested_resolution(uint32_t cameraIndex) const;
    // The poses the shared buffers hold, for the next allocation: the
    // bodies' entities, their poses and the cameras' poses.
    struct PoseSnapshot {
        explicit PoseSnapshot(Allocator* a) : entities(a), positions(a), rotations(a), cameraPositions(a),
                                              cameraRotations(a) {}
        Vector<uint32_t> entities;
        Vector<float3> positions;
        Vector<quaternion> rotations;
        Vector<float3> cameraPositions;
        Vector<quaternion> cameraRotations;
    };
    // False when the snapshot found no room.
    [[nodiscard]] bool snapshot_poses(PoseSnapshot& out) const;
    // Room for the poses the upload writes, made before anything is replaced.
    struct PoseScratch {
        explicit PoseScratch(Allocator* a) : lastSlot(a), positions(a), rotations(a) {}
        Vector<uint32_t> lastSlot;
        Vector<float3> positions;
        Vector<quaternion> rotations;
    };
    [[nodiscard]] bool reserve_pose_upload(const BridgeUpdateDesc& desc, PoseScratch& scratch) const;
    // New pose buffers start with the scene's current poses, not undefined
    // memory: those the last allocation held for the same scene, else the
    // poses the scene was loaded with.
    void upload_scene_poses(const PoseSnapshot& previous, PoseScratch& scratch);
    CudaExternalMemory* import_buffer_to_cuda(GraphicsBuffer* buffer, uint64_t size);
    // Makes the shared buffers for `counts` into `set`, their imports into
    // `imports` (indexed by Import) and `stagingBytes` of staging; what went
    // wrong, or null. What was made stays in the outputs for the caller to free.
    const char* make_scene_buffers(const InteropCounts& counts, uint64_t stagingBytes, InteropBufferSet& set,
                                   CudaExternalMemory** imports, uint64_t& staging);
    void release(Import first, Import last, GraphicsBuffer** buffers);
    void release_geometry_buffers();
    void release_camera_buffers();
    void destroy_server();

    RenderingServer* mServer = nullptr;
    BridgeUpdateData mUpdateData;
    InteropBufferSet mBuffers;
    CudaExternalMemory* mImports[ImportCount] = {};
    bool mStarted = false;
    bool mColorBound = false;  // the colour buffer was handed to the readback
    uint32_t mMaxViewportWidth = 0;
    uint32_t mMaxViewportHeight = 0;
    CudaDevice* mCudaDevice = nullptr;
    uint64_t mOutput = 0;
    // The caller's state lands here before the shared buffers, so that a copy
    // that fails leaves them with the last poses that arrived whole.
    uint64_t mStaging = 0;
    const SceneInstance* mPoseScene = nullptr;  // the scene the shared poses belong to
};

}  // namespace qel
