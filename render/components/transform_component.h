#pragma once
// Lets the caller drive the scene from CUDA memory: maps each SceneReference
// to a mesh-instance entity once per scene, and in every frame's pre-render
// stage writes the shared poses and deformable geometry into the GPU scene
// (programs 20 to 23): rigid bodies into their entity and top-level instance,
// deformable objects into their vertices and meshlet slots, camera poses into
// the camera records.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "render/bridge_records.h"
#include "render/components/interop_buffer_set.h"
#include "render/scene/gpu_records.h"

namespace qel {

class Renderer;
class RenderingScene;
class ShaderLibrary;
struct SceneInstance;

inline constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

// A deformable object is found only through its reference (the list holds
// the rigid bodies' first, then one per deformable object): true when each
// of the `deformObjects` references from `firstDeformable` names a dynamic
// mesh of the loaded scene `sceneAsset` (inside sub-scenes at any depth) that
// no other reference names; otherwise logs which object does not, naming the
// references and the mesh, under `tag`, and returns false. True without a
// loaded scene.
bool check_deformable_references(AssetRef sceneAsset, const Vector<GpuEntity>& entities,
                                 const Vector<SceneReference>& references, uint32_t firstDeformable,
                                 uint32_t deformObjects, const char* tag);

class TransformComponent {
public:
    explicit TransformComponent(Allocator* allocator);
    ~TransformComponent();
    TransformComponent(const TransformComponent&) = delete;
    TransformComponent& operator=(const TransformComponent&) = delete;

    // Registers Init, Shutdown, SceneLoaded, Update and PreRender with the
    // renderer at `priority`.
    void register_with(Renderer& renderer, uint8_t priority);

    // Stage callbacks (Init, Shutdown, PreRender); each returns true.
    bool on_init(VulkanDevice* device, const ShaderLibrary* library);
    bool on_shutdown();
    // Records the passes on the pre-render command buffer; runs after the
    // main camera upload and before the geometry and acceleration-structure
    // updates of the same stage. The poses are copied again only after
    // mark_written or an upload of entity or instance records from the CPU:
    // the cameras of one step share the copy of the first.
    bool on_pre_render(CommandBuffer* cmd, RenderingScene& scene);
    // After the submission that ran the rigid or camera pass has completed:
    // warns once for each body or camera whose pose was not finite there
    // (a body is left out of the scene, a camera keeps its last finite
    // record and renders no frame, until a finite pose arrives). Reads a few
    // host-visible words; nothing when neither pass ran since the last call.
    // False (logged) when the words could not be mapped: still pending, they
    // are read at the next call.
    bool report_poses();
    // Whether rigid body `body` was left out by the last rigid pass read.
    bool pose_left_out(uint32_t body) const {
        return body < mBuffers.rigidCount && body < mPoseLeftOut.size() && mPoseLeftOut[body] != 0;
    }
    // Whether scene camera `camera` had no finite pose at the last camera pass read.
    bool camera_left_out(uint32_t camera) const {
        const uint32_t word = mBuffers.rigidCount + camera;
        return camera < mBuffers.cameraCount && word < mPoseLeftOut.size() && mPoseLeftOut[word] != 0;
    }
    // The shared buffers may hold new data (the caller's update, a scene load).
    void mark_written() { mWritten = true; }
    bool written() const { return mWritten; }

    // Hand-over of a new allocation: references (rigid bodies first, then
    // one per deformable object) and the shared buffers. The scene is bound
    // again by bind_scene. Both answer false, with the allocation dropped
    // (nothing driven), when their lists find no room.
    [[nodiscard]] bool set_interop(const InteropBufferSet& buffers, const Vector<SceneReference>& references);
    [[nodiscard]] bool bind_scene(AssetRef sceneAsset, const SceneInstance& instance);
    // The scene went away: every reference unmapped, no instance driven.
    void unbind_scene();

    // The reference that drives mesh-instance entity `entity`, or kUnmapped.
    uint32_t reference_of_instance(uint32_t entity) const;
    const SceneReference* reference(uint32_t index) const;
    const Vector<uint32_t>& indirection() const { return mIndirection; }
    const Vector<uint32_t>& instance_references() const { return mInstanceReferences; }
    bool runtime_connectivity() const { return mRuntimeConnectivity; }
    bool connectivity_requested() const { return mConnectivityRequest; }
    GraphicsBuffer* indirection_buffer() const { return mIndirectionBuffer; }

private:
    void destroy_indirection();
    void destroy_pose_status();
    void drop_interop();

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    ComputeShader* mPipelines[4] = {};
    Vector<SceneReference> mReferences;
    Vector<uint32_t> mIndirection;
    Vector<uint32_t> mInstanceReferences;
    bool mIndirectionDirty = true;
    bool mWritten = true;
    uint32_t mRecordUploads = 0;  // the scene's count when the poses were last copied
    bool mConnectivityRequest = true;
    bool mRuntimeConnectivity = false;
    GraphicsBuffer* mIndirectionUpload = nullptr;
    GraphicsBuffer* mIndirectionBuffer = nullptr;
    // One word per rigid body, then one per camera pose, written by the
    // rigid and camera passes, read by the host.
    GraphicsBuffer* mPoseStatus = nullptr;
    bool mPoseStatusPending = false;
    Vector<uint8_t> mPoseLeftOut;  // per status word: left out at the last read (warned)
    InteropBufferSet mBuffers;
};

}  // namespace qel
