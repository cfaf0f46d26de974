/*
 * Runs a rendering server on a caller's CUDA device and moves data both ways through graphics
 * buffers that CUDA imports as external memory. Poses, cameras and deformable geometry arrive as
 * CUDA addresses and are copied through one staging allocation into the shared buffers. Each
 * rendered frame is copied from the shared colour buffer into one CUDA output allocation, whose
 * address the caller receives. The calls must come in order: startup, load a scene,
 * allocate_scene_buffers (which sizes the buffers, binds them and seeds their poses), then
 * update_scene_buffers, update and render_frame each step; shutdown undoes all of it. mImports
 * (indexed by Import), mBuffers, mUpdateData's counts and mStaging are shared by all of these
 * steps.
 */
#include "python/renderer/gpu_bridge.h"

#include "core/file_utils.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/cuda/cuda_interop.h"
#include "gpu/graphics_api.h"
#include "render/components/window_component.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_camera.h"
#include "render/rendering_server.h"
#include "render/scene/scene_entities.h"
#include "render/scene/scene_instance.h"

namespace qel {
namespace {

constexpr const char* kTag = "GPUBridge";
// The largest side the camera record's 16-bit resolution holds.
constexpr uint32_t kMaxCameraSide = 0xFFFFu;

// One group of the caller's state on its way to a shared buffer.
struct Transfer {
    // The caller's CUDA address; bytes is the element count times the element size, for example 12
    // per position and 16 per rotation.
    uint64_t source;
    GPUBridge::Import target;
    uint32_t bytes;
};

}  // namespace

// A guard at the head of most public operations, so that the logged failure names the entry point
// that was refused.
bool GPUBridge::check_started(const char* operation) const {
    if (mStarted) return true;
    QEL_LOG_ERROR(kTag, "%s: Bridge not started.", operation);
    return false;
}

// The buffer's native handle is imported with the whole allocation size, while `size` (narrowed to
// 32 bits) is the part actually in use.
CudaExternalMemory* GPUBridge::import_buffer_to_cuda(GraphicsBuffer* buffer, uint64_t size) {
    // A null buffer yields -1, so it takes the same failure path as a failed export.
    const int handle = buffer ? backend::export_buffer_memory_handle(buffer) : -1;
    if (handle < 0) {
        QEL_ASSERT_MSG("GPUBridge: Invalid buffer native pointer.");
        return nullptr;
    }
    CudaExternalMemory* memory = backend::cu_import_external_memory(
        mCudaDevice, handle, backend::get_buffer_allocation_size(buffer), static_cast<uint32_t>(size));
    if (!memory) QEL_ASSERT_MSG("GPUBridge: Failed to import external memory into cuda.");
    return memory;
}

// The steps go in dependency order: validate the arguments, make and start the server, configure
// its renderer, then make and import the colour buffer and allocate the output. Every failure
// after the server exists destroys it, so a failed start leaves the bridge as it was.
bool GPUBridge::startup(const BridgeStartupParams& params, const char* resourcesPath) {
    if (mStarted) {
        // A second start would replace the running server and leak it.
        QEL_LOG_ERROR(kTag, "startup: Bridge already started; call shutdown first.");
        return false;
    }
    if (!resourcesPath || resourcesPath[0] == '\0') {
        QEL_LOG_ERROR(kTag, "startup: Internal resources path is empty.");
        return false;
    }
    if (!path_exists(resourcesPath) || !is_directory(resourcesPath)) {
        QEL_LOG_ERROR(kTag, "startup: Internal resources path does not exist or is not a directory: %s", resourcesPath);
        return false;
    }
    // The device arrives as an integer and becomes a pointer again through uintptr_t.
    mCudaDevice = reinterpret_cast<CudaDevice*>(static_cast<uintptr_t>(params.cudaDevice));
    if (!mCudaDevice) {
        QEL_LOG_ERROR(kTag, "startup: No CUDA device.");
        return false;
    }
    mMaxViewportWidth = params.maxViewportWidth;
    mMaxViewportHeight = params.maxViewportHeight;
    Allocator* allocator = memory_globals::system_allocator();
    if (!allocator) return false;
    // It is made with the system allocator, so destroy_server must delete it with that same
    // allocator.
    mServer = allocator->make_new<RenderingServer>(allocator);
    if (!mServer) {
        QEL_LOG_ERROR(kTag, "startup: Out of memory: no room for the rendering server.");
        return false;
    }
    RenderingServerStartupParams server;
    server.width = mMaxViewportWidth;
    server.height = mMaxViewportHeight;
    server.resourcesPath = resourcesPath;
    // The two flag values differ only in their lowest bit, which is set when a window is asked
    // for.
    server.componentFlags = params.openWindow ? 3u : 2u;
    server.deviceSelectMode = params.deviceSelectMode;
    server.deviceSelectValue = params.deviceSelectValue;
    if (!mServer->startup(server)) {
        QEL_LOG_ERROR(kTag, "startup: Failed to startup rendering server.");
        destroy_server();  // nothing of a failed start is kept
        return false;
    }
    // Python callers cannot read the profiler's timings; the timestamps would
    // only cost a rasteriser flush per pass on a software device.
    mServer->renderer().profiler().set_gpu_timing(false);
    mServer->renderer().set_render_mode(params.renderMode);
    mServer->renderer().set_debug_view(static_cast<uint32_t>(params.debugView));

    if (!create_interop_color_buffer(mServer->device(), mMaxViewportWidth, mMaxViewportHeight, mBuffers)) {
        QEL_LOG_ERROR(kTag, "startup: Failed to create the colour buffer.");
        destroy_server();
        return false;
    }
    // A failed import leaves this null without failing startup; render_frame's copy then has no
    // source.
    mImports[Color] = import_buffer_to_cuda(mBuffers.colorBuffer, mBuffers.colorBufferSize);
    // 64-bit: 3 x W x H passes 4 GiB long before W and H do.
    if (mBuffers.colorBufferSize <= 0xFFFFFFFFull)
        mOutput = backend::cu_mem_allocate(mCudaDevice, static_cast<uint32_t>(mBuffers.colorBufferSize));
    // The colour buffer is handed to the server only by allocate_scene_buffers, and until then
    // render_frame refuses to render.
    mColorBound = false;
    mStarted = true;
    return true;
}

// It returns at once when there is no server, so both startup's failure paths and shutdown can
// call it.
void GPUBridge::destroy_server() {
    if (!mServer) return;
    mServer->shutdown();
    Allocator* allocator = memory_globals::system_allocator();
    if (allocator) allocator->make_delete(mServer);
    mServer = nullptr;
}

// `buffers` is indexed from `first`, and mImports from the Import value. For example,
// release(CameraPositions, CameraRotations, cameras) pairs cameras[0] with mImports[2] and
// cameras[1] with mImports[3]. The range must be contiguous in Import, and the array must hold
// last - first + 1 entries.
void GPUBridge::release(Import first, Import last, GraphicsBuffer** buffers) {
    for (uint32_t i = first; i <= last; ++i) {
        GraphicsBuffer*& buffer = buffers[i - first];
        if (buffer) backend::destroy_graphics_buffer(buffer);
        buffer = nullptr;
        if (mImports[i]) backend::cu_destroy_external_memory(mImports[i]);
        mImports[i] = nullptr;
    }
}

void GPUBridge::release_geometry_buffers() {
    GraphicsBuffer* deform[3] = {mBuffers.deformVertexPositionBuffer, mBuffers.deformVertexUVBuffer,
                                 mBuffers.deformTriangleIndexBuffer};
    // DeformPositions through DeformTriangles is three consecutive imports, matching the
    // three-entry array.
    release(DeformPositions, DeformTriangles, deform);
    GraphicsBuffer* rigid[2] = {mBuffers.rigidPositionBuffer, mBuffers.rigidRotationBuffer};
    release(RigidPositions, RigidRotations, rigid);
    // release only nulls the local copies, so the set's own pointers are cleared here so that they
    // do not dangle.
    mBuffers.deformVertexPositionBuffer = mBuffers.deformVertexUVBuffer = mBuffers.deformTriangleIndexBuffer = nullptr;
    mBuffers.rigidPositionBuffer = mBuffers.rigidRotationBuffer = nullptr;
    // With the counts at zero, update_scene_buffers' triangle and object bounds and
    // set_deform_entity_active_triangles' range check refuse work until the next allocation.
    mBuffers.rigidCount = mBuffers.deformObjectCount = mBuffers.deformVertexCount = mBuffers.deformTriangleCount = 0;
    mBuffers.deformFirstReference = 0;
}

void GPUBridge::release_camera_buffers() {
    GraphicsBuffer* cameras[2] = {mBuffers.cameraPositionBuffer, mBuffers.cameraRotationBuffer};
    release(CameraPositions, CameraRotations, cameras);
    mBuffers.cameraPositionBuffer = mBuffers.cameraRotationBuffer = nullptr;
}

bool GPUBridge::shutdown() {
    if (!check_started("shutdown")) return false;
    // This is cleared first, so that every guarded operation refuses from here on.
    mStarted = false;
    // The server lets go of the shared buffers before they are destroyed.
    if (mServer) {
        // An empty set with an empty reference list leaves the server holding none of the buffers
        // destroyed below.
        InteropBufferSet none;
        Vector<SceneReference> noReferences(nullptr);
        // Nothing is to be driven after this: a failure drops the mapping all the same.
        (void)mServer->set_interop_buffers(none, noReferences);
    }
    release_geometry_buffers();
    release_camera_buffers();
    // The colour import lies outside both release ranges, so it is freed on its own, before the
    // buffer it maps.
    if (mImports[Color]) backend::cu_destroy_external_memory(mImports[Color]);
    mImports[Color] = nullptr;
    destroy_interop_color_buffer(mBuffers);
    if (mOutput) backend::cu_mem_deallocate(mCudaDevice, mOutput);
    mOutput = 0;
    if (mStaging) backend::cu_mem_deallocate(mCudaDevice, mStaging);
    mStaging = 0;
    destroy_server();
    // The counts and pointers are dropped with the buffers they described.
    mUpdateData = BridgeUpdateData();
    mColorBound = false;
    mPoseScene = nullptr;
    mCudaDevice = nullptr;
    return true;
}

bool GPUBridge::load_scene_from_file(const char* path) {
    if (!check_started("load_scene_from_file")) return false;
    // Only one scene is held at a time, and a second load is refused instead of replacing the
    // first.
    if (mServer->scene()) {
        QEL_LOG_ERROR(kTag, "load_scene_from_file: A scene is already loaded; call unload_scene first. %s was not "
                            "loaded.", path ? path : "(null)");
        return false;
    }
    return mServer->load_scene(path);
}

bool GPUBridge::unload_scene() {
    if (!check_started("unload_scene")) return false;
    // With no scene loaded, this returns false without calling the server.
    if (!mServer->scene()) return false;
    mServer->unload_scene();
    mPoseScene = nullptr;  // the shared poses were this scene's
    return true;
}

bool GPUBridge::allocate_scene_buffers(const BridgeUpdateDesc& desc) {
    if (!check_started("allocate_scene_buffers")) return false;
    // The CUDA copies take 32-bit sizes: a larger buffer could not be filled whole.
    const uint64_t largest = 16ull * (desc.numRigidGeom > desc.numCameras ? desc.numRigidGeom : desc.numCameras);
    const uint64_t deformable =
        12ull * (desc.numDeformVertices > desc.numDeformTriangles ? desc.numDeformVertices : desc.numDeformTriangles);
    // This is the staging sum of every transfer update_scene can make: 28 = 12 + 16 for each body
    // or camera, 20 = 12 + 8 for a vertex's position and UV, and 12 for each triangle. For
    // example, 10 bodies, 2 cameras, 100 vertices and 50 triangles need 280 + 56 + 2000 + 600 =
    // 2936 bytes.
    const uint64_t staged = 28ull * desc.numRigidGeom + 28ull * desc.numCameras + 20ull * desc.numDeformVertices +
                            12ull * desc.numDeformTriangles;
    if (largest > 0xFFFFFFFFull || deformable > 0xFFFFFFFFull || staged > 0xFFFFFFFFull) {
        QEL_LOG_ERROR(kTag, "allocate_scene_buffers: The counts ask for a buffer larger than 4 GiB.");
        return false;
    }
    // Refused before anything is replaced: an object without its dynamic mesh
    // would never be drawn, and the objects after it would read its vertices.
    if (const SceneInstance* scene = mServer->scene())
        if (!check_deformable_references(scene->sceneAsset, mServer->renderer().gpu_scene().entities(),
                                         desc.references, desc.numRigidGeom, desc.numDeformObjects, kTag))
            return false;
    // Everything is made before anything is replaced: a device buffer, a CUDA
    // import or the staging that cannot be made leaves the allocation the
    // scene had, and nothing half-made is handed over.
    InteropCounts counts;
    counts.rigid = desc.numRigidGeom;
    counts.cameras = desc.numCameras;
    counts.deformVertices = desc.numDeformVertices;
    counts.deformTriangles = desc.numDeformTriangles;
    counts.deformObjects = desc.numDeformObjects;
    InteropBufferSet made;
    // These start at zero, so the cleanup frees only the imports that were made.
    CudaExternalMemory* imports[ImportCount] = {};
    uint64_t staging = 0;
    const char* failure = make_scene_buffers(counts, staged, made, imports, staging);
    if (failure) {
        QEL_LOG_ERROR(kTag, "allocate_scene_buffers: %s; the allocation before it stays.", failure);
        for (CudaExternalMemory* memory : imports)
            if (memory) backend::cu_destroy_external_memory(memory);
        destroy_interop_scene_buffers(made);
        if (staging) backend::cu_mem_deallocate(mCudaDevice, staging);
        return false;
    }
    // The snapshot and scratch use scoped linear memory that is released when this function
    // returns.
    LinearAllocatorScope scope;
    PoseSnapshot previous(scope.allocator());
    PoseScratch scratch(scope.allocator());
    // The snapshot must read the old imports before they are released, and the upload room is
    // reserved now so the seeding cannot fail once the old buffers are gone.
    if (!snapshot_poses(previous) || !reserve_pose_upload(desc, scratch)) {
        QEL_LOG_ERROR(kTag, "allocate_scene_buffers: Out of memory: no room for the poses of %u bodies and %u "
                            "cameras; the allocation before it stays.", desc.numRigidGeom, desc.numCameras);
        for (CudaExternalMemory* memory : imports)
            if (memory) backend::cu_destroy_external_memory(memory);
        destroy_interop_scene_buffers(made);
        if (staging) backend::cu_mem_deallocate(mCudaDevice, staging);
        return false;
    }
    // No return happens from here until the new set is installed.
    release_geometry_buffers();
    release_camera_buffers();
    if (mStaging) backend::cu_mem_deallocate(mCudaDevice, mStaging);
    mStaging = staging;
    // The new set holds only scene buffers, so the colour buffer and its size are carried over.
    made.colorBuffer = mBuffers.colorBuffer;
    made.colorBufferSize = mBuffers.colorBufferSize;
    mBuffers = made;
    // The colour import stays, and imports[Color] was never set.
    for (uint32_t i = 0; i < ImportCount; ++i)
        if (i != Color) mImports[i] = imports[i];
    // The fresh record has zero pointers, so an update_scene before update_scene_buffers reports
    // each non-empty group as incomplete.
    mUpdateData = BridgeUpdateData();
    mUpdateData.numRigidGeom = desc.numRigidGeom;
    mUpdateData.numCameras = desc.numCameras;
    mUpdateData.numDeformVertices = desc.numDeformVertices;
    mUpdateData.numDeformTriangles = desc.numDeformTriangles;
    mUpdateData.numDeformObjects = desc.numDeformObjects;
    if (!mServer->scene()) QEL_ASSERT_MSG("GPUBridge: allocate_scene_buffers without a loaded scene binds nothing.");
    const bool bound = mServer->set_interop_buffers(mBuffers, desc.references);
    // This is set even when the binding fails, as long as a colour buffer exists.
    mColorBound = mBuffers.colorBuffer != nullptr;
    // The poses are seeded even when the binding failed, so the buffers never hold undefined
    // poses.
    upload_scene_poses(previous, scratch);
    if (!bound)
        QEL_LOG_ERROR(kTag, "allocate_scene_buffers: The shared buffers were made, but the scene could not be "
                            "mapped to them: they drive nothing.");
    return bound;
}

const char* GPUBridge::make_scene_buffers(const InteropCounts& counts, uint64_t stagingBytes, InteropBufferSet& set,
                                          CudaExternalMemory** imports, uint64_t& staging) {
    if (!create_interop_scene_buffers(mServer->device(), counts, set))
        return "The device could not make the shared buffers";
    // A triangle count of 0 is imported as one triangle (12 bytes).
    const uint64_t n = counts.rigid, c = counts.cameras, v = counts.deformVertices,
                   t = counts.deformTriangles > 0 ? counts.deformTriangles : 1;
    const struct {
        Import which;
        GraphicsBuffer* buffer;
        uint64_t size;
    } shared[] = {
        {RigidPositions, set.rigidPositionBuffer, 12 * n},
        {RigidRotations, set.rigidRotationBuffer, 16 * n},
        {CameraPositions, set.cameraPositionBuffer, 12 * c},
        {CameraRotations, set.cameraRotationBuffer, 16 * c},
        {DeformPositions, set.deformVertexPositionBuffer, 12 * v},
        {DeformUVs, set.deformVertexUVBuffer, 8 * v},
        {DeformTriangles, set.deformTriangleIndexBuffer, 12 * t},
    };
    for (const auto& s : shared) {
        // A buffer the device left null is skipped, and its import slot stays null.
        if (!s.buffer) continue;
        imports[s.which] = import_buffer_to_cuda(s.buffer, s.size);
        if (!imports[s.which]) return "CUDA could not import the shared buffers";
    }
    // With zero bytes nothing is allocated and nothing fails. The 32-bit cast relies on
    // allocate_scene_buffers' 4 GiB check.
    staging = stagingBytes > 0 ? backend::cu_mem_allocate(mCudaDevice, static_cast<uint32_t>(stagingBytes)) : 0;
    if (stagingBytes > 0 && !staging) return "CUDA could not make the staging buffer";
    return nullptr;
}

bool GPUBridge::snapshot_poses(PoseSnapshot& out) const {
    const SceneInstance* scene = mServer->scene();
    // An empty snapshot is still a success: the new buffers are then seeded from the poses the
    // scene was loaded with.
    if (!scene || scene != mPoseScene) return true;  // another scene's poses mean nothing here
    // The table maps a body slot to a scene instance, and slots past its end read as kUnmapped.
    const Vector<uint32_t>& table = mServer->transforms().indirection();
    if (mImports[RigidPositions] && mImports[RigidRotations]) {
        const uint32_t n = mBuffers.rigidCount;
        // False is returned only when there is no room. A failed readback below instead empties
        // the entities, so no old body pose is reused.
        if (!out.entities.resize(n) || !out.positions.resize(n) || !out.rotations.resize(n)) return false;
        for (uint32_t i = 0; i < n; ++i) out.entities[i] = i < table.size() ? table[i] : kUnmapped;
        if (!backend::cu_extmem_readback(mImports[RigidPositions], out.positions.data(), 12 * n) ||
            !backend::cu_extmem_readback(mImports[RigidRotations], out.rotations.data(), 16 * n))
            out.entities.clear();
    }
    if (mImports[CameraPositions] && mImports[CameraRotations]) {
        // Bodies are counted from the buffer set, and cameras from the last update record.
        const uint32_t n = mUpdateData.numCameras;
        if (!out.cameraPositions.resize(n) || !out.cameraRotations.resize(n)) return false;
        if (!backend::cu_extmem_readback(mImports[CameraPositions], out.cameraPositions.data(), 12 * n) ||
            !backend::cu_extmem_readback(mImports[CameraRotations], out.cameraRotations.data(), 16 * n))
            out.cameraPositions.clear();
    }
    return true;
}

bool GPUBridge::reserve_pose_upload(const BridgeUpdateDesc& desc, PoseScratch& scratch) const {
    const SceneInstance* scene = mServer->scene();
    const uint32_t instances = scene ? scene->meshInstances.size() : 0;
    // One pair of pose vectors serves bodies and cameras in turn, so it is reserved for the larger
    // of the two counts.
    const uint32_t poses = desc.numRigidGeom > desc.numCameras ? desc.numRigidGeom : desc.numCameras;
    return scratch.lastSlot.reserve(instances) && scratch.positions.reserve(poses) && scratch.rotations.reserve(poses);
}

void GPUBridge::upload_scene_poses(const PoseSnapshot& previous, PoseScratch& scratch) {
    const SceneInstance* scene = mServer->scene();
    // It is recorded even when there is no scene, so that a later snapshot reuses only this
    // scene's poses.
    mPoseScene = scene;
    const Vector<uint32_t>& table = mServer->transforms().indirection();
    Vector<float3>& positions = scratch.positions;
    Vector<quaternion>& rotations = scratch.rotations;
    // Rigid bodies take the pose their instance had in the last allocation, or
    // the one it was loaded with; an unmapped body drives nothing and holds
    // the identity. The room was made before the buffers were replaced: these
    // resizes stay within it.
    if (mImports[RigidPositions] && mImports[RigidRotations]) {
        const uint32_t instances = scene ? scene->meshInstances.size() : 0;
        Vector<uint32_t>& lastSlot = scratch.lastSlot;
        const uint32_t n = mUpdateData.numRigidGeom;
        if (!lastSlot.resize(instances) || !positions.resize(n) || !rotations.resize(n)) return;
        for (uint32_t& slot : lastSlot) slot = kUnmapped;
        // lastSlot maps an instance to the first old body slot that held it, so the first one wins
        // among duplicates. For example, old entities {4, 7, 4} give lastSlot[4] = 0 and
        // lastSlot[7] = 1.
        for (uint32_t j = 0; j < previous.entities.size(); ++j)
            if (previous.entities[j] < instances && lastSlot[previous.entities[j]] == kUnmapped)
                lastSlot[previous.entities[j]] = j;
        // Continuing that example with a new table {7, 4, 5, 9} and 8 instances: slot 0 takes old
        // pose 1, slot 1 takes old pose 0, slot 2 takes instance 5's load-time pose, and slot 3
        // (entity 9, not below 8) takes the default-constructed pose.
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t e = i < table.size() ? table[i] : kUnmapped;
            const uint32_t j = e < instances ? lastSlot[e] : kUnmapped;
            positions[i] = j != kUnmapped ? previous.positions[j] : e < instances ? scene->meshInstances[e]->position
                                                                                  : float3{};
            rotations[i] = j != kUnmapped ? previous.rotations[j] : e < instances ? scene->meshInstances[e]->rotation
                                                                                  : quaternion{};
        }
        backend::cu_extmem_upload(mImports[RigidPositions], positions.data(), 12 * n);
        backend::cu_extmem_upload(mImports[RigidRotations], rotations.data(), 16 * n);
    }
    if (mImports[CameraPositions] && mImports[CameraRotations]) {
        const uint32_t n = mUpdateData.numCameras;
        const uint32_t cameras = scene ? scene->cameras.size() : 0;
        if (!positions.resize(n) || !rotations.resize(n)) return;
        for (uint32_t i = 0; i < n; ++i) {
            // Cameras match by index, not by entity. A camera the old buffers held keeps its last
            // pose, and the others take the scene camera's or a default pose.
            const bool last = i < previous.cameraPositions.size();
            positions[i] = last ? previous.cameraPositions[i] : i < cameras ? scene->cameras[i]->asset.position
                                                                            : float3{};
            rotations[i] = last ? previous.cameraRotations[i] : i < cameras ? scene->cameras[i]->asset.rotation
                                                                            : quaternion{};
        }
        backend::cu_extmem_upload(mImports[CameraPositions], positions.data(), 12 * n);
        backend::cu_extmem_upload(mImports[CameraRotations], rotations.data(), 16 * n);
    }
    // The seeded buffers are flagged as written, just as update_scene flags its copies.
    mServer->transforms().mark_written();
}

bool GPUBridge::update_scene_buffers(const BridgeUpdateData& data) {
    if (!check_started("update_scene_buffers")) return false;
    const BridgeUpdateData& a = mUpdateData;
    // These three counts size the shared buffers exactly, so any change requires a new allocation.
    if (data.numRigidGeom != a.numRigidGeom || data.numDeformVertices != a.numDeformVertices ||
        data.numCameras != a.numCameras) {
        QEL_ASSERT_MSG("GPUBridge: Scene structure has changed, re-allocation required.");
        return false;
    }
    // The triangle buffer holds the allocated triangles and the passes walk the
    // allocated objects: more of either would be copied past the buffer or not drawn.
    if (data.numDeformTriangles > mBuffers.deformTriangleCount ||
        data.numDeformObjects > mBuffers.deformObjectCount) {
        QEL_ASSERT_MSG("GPUBridge: Deformable triangles or objects exceed the allocation, re-allocation required.");
        return false;
    }
    // These checks come before mUpdateData is replaced, so a refused record leaves the last good
    // pointers in place.
    if (data.numRigidGeom > 0 && (data.rigidGeomPosPtr == 0 || data.rigidGeomRotPtr == 0)) {
        QEL_ASSERT_MSG("GPU Bridge: %s", "Inconsistency detected in rigid geometries.");
        return false;
    }
    if (data.numDeformObjects > 0 &&
        (data.deformVertexPosPtr == 0 || data.deformTriangleIndicesPtr == 0 || data.deformVertexUVsPtr == 0)) {
        QEL_ASSERT_MSG("GPU Bridge: %s", "Inconsistency detected in deformable geometries.");
        return false;
    }
    if (data.numCameras > 0 && (data.camPosPtr == 0 || data.camRotPtr == 0)) {
        QEL_ASSERT_MSG("GPU Bridge: %s", "Inconsistency detected in cameras.");
        return false;
    }
    mUpdateData = data;
    return update_scene();
}

bool GPUBridge::update_scene() {
    if (!check_started("update_scene")) return false;
    const BridgeUpdateData& d = mUpdateData;
    // There are at most seven transfers: two for bodies, two for cameras and three for
    // deformables.
    Transfer transfers[7];
    uint32_t count = 0;
    bool complete = true;
    // A group whose pointers are missing is not copied: a copy from address 0 is never issued.
    if (d.numRigidGeom > 0) {
        if (d.rigidGeomPosPtr == 0 || d.rigidGeomRotPtr == 0) {
            QEL_ASSERT_MSG("GPUBridge: Invalid rigid geometry pointers.");
            complete = false;
        } else {
            transfers[count++] = {d.rigidGeomPosPtr, RigidPositions, 12 * d.numRigidGeom};
            transfers[count++] = {d.rigidGeomRotPtr, RigidRotations, 16 * d.numRigidGeom};
        }
    }
    if (d.numCameras > 0) {
        if (d.camPosPtr == 0 || d.camRotPtr == 0) {
            QEL_ASSERT_MSG("GPUBridge: Invalid camera pointers.");
            complete = false;
        } else {
            transfers[count++] = {d.camPosPtr, CameraPositions, 12 * d.numCameras};
            transfers[count++] = {d.camRotPtr, CameraRotations, 16 * d.numCameras};
        }
    }
    // Deformables are copied only when a position buffer was imported for them.
    if (d.numDeformObjects > 0 && mImports[DeformPositions]) {
        if (d.deformVertexPosPtr == 0 || d.deformVertexUVsPtr == 0 || d.deformTriangleIndicesPtr == 0) {
            QEL_ASSERT_MSG("GPUBridge: Invalid deformable geometry pointers.");
            complete = false;
        } else {
            transfers[count++] = {d.deformVertexPosPtr, DeformPositions, 12 * d.numDeformVertices};
            transfers[count++] = {d.deformVertexUVsPtr, DeformUVs, 8 * d.numDeformVertices};
            // Only the first numDeformTriangles triangles are replaced, and the rest of the
            // allocation keeps its contents.
            if (d.numDeformTriangles > 0)
                transfers[count++] = {d.deformTriangleIndicesPtr, DeformTriangles, 12 * d.numDeformTriangles};
        }
    }
    // Everything is staged before anything reaches the shared buffers: a copy
    // that fails (a bad pointer, a caller buffer too small) leaves the scene
    // with the last state that arrived whole.
    uint64_t offset = 0;
    // The transfers are packed back to back in staging. For example, 10 bodies and 2 cameras put
    // the positions at 0, rotations at 120, camera positions at 280 and camera rotations at 304.
    // The loop stops at the first failure, and a missing staging buffer counts as one.
    for (uint32_t i = 0; i < count && complete; ++i) {
        complete = mStaging && backend::cuda_mem_copy(mCudaDevice, mStaging + offset, transfers[i].source,
                                                      transfers[i].bytes);
        offset += transfers[i].bytes;
    }
    offset = 0;
    // The same offsets are walked again, and this pass runs only when every staging copy
    // succeeded.
    for (uint32_t i = 0; i < count && complete; ++i) {
        complete = backend::cuda_mem_copy_to_ext_mem(mStaging + offset, mImports[transfers[i].target],
                                                     transfers[i].bytes, 0);
        offset += transfers[i].bytes;
    }
    // Synchronisation happens on every path, so no copy is still running when this returns.
    backend::cuda_synchronize(mCudaDevice);
    // Even a copy that failed part-way may have reached some shared buffers.
    if (count > 0) mServer->transforms().mark_written();
    if (!complete) {
        QEL_LOG_ERROR(kTag, "update_scene: The caller's state could not be copied whole; the scene keeps its last "
                            "poses.");
        return false;
    }
    return true;
}

bool GPUBridge::update() {
    if (!check_started("update")) return false;
    mServer->update();
    // The window manager asked to close the window: the caller hears it here, from then on.
    const WindowComponent* window = mServer->window();
    // Without a window this stays true, and once the window is asked to close every later call
    // returns false.
    return !window || window->is_open();
}

// This needs only a server, not a started bridge. 0xFFFFFFFF becomes -1 through the int32 cast.
uint2 GPUBridge::camera_resolution(uint32_t cameraIndex) const {
    if (!mServer) return uint2{0, 0};
    return gpu_camera::get_resolution(mServer->renderer().gpu_scene().cameras().get(static_cast<int32_t>(cameraIndex)));
}

uint2 GPUBridge::requested_resolution(uint32_t cameraIndex) const {
    const SceneInstance* scene = mServer ? mServer->scene() : nullptr;
    // A valid scene camera answers with its asset's resolution, and anything else falls back to
    // the GPU camera's.
    if (cameraIndex != 0xFFFFFFFFu && scene && cameraIndex < scene->cameras.size())
        return scene->cameras[cameraIndex]->asset.resolution;
    return camera_resolution(cameraIndex);
}

uint64_t GPUBridge::render_frame(uint32_t cameraIndex) {
    if (!check_started("render_frame")) return 0;
    const SceneInstance* scene = mServer->scene();
    const uint32_t cameras = scene ? scene->cameras.size() : 0;
    // 0xFFFFFFFF selects the main camera and bypasses the scene's camera count.
    if (cameraIndex != 0xFFFFFFFFu && cameraIndex >= cameras) {
        QEL_ASSERT_MSG("GPUBridge: render_frame: Invalid camera index %d, only %d cameras in the scene.",
                       static_cast<int>(cameraIndex), static_cast<int>(cameras));
        return 0;
    }
    const uint2 size = requested_resolution(cameraIndex);
    // A side must fit the 16-bit field, so 1 to 65535.
    if (size.x == 0 || size.y == 0 || size.x > kMaxCameraSide || size.y > kMaxCameraSide) {
        QEL_LOG_ERROR(kTag, "render_frame: Camera resolution (%u x %u) cannot be rendered: width and height must be "
                            "1 to %u.", size.x, size.y, kMaxCameraSide);
        return 0;
    }
    if (size.x > mMaxViewportWidth || size.y > mMaxViewportHeight) {
        QEL_LOG_ERROR(kTag, "render_frame: Camera resolution (%d x %d) exceeds maximum viewport size (%d x %d).",
                      static_cast<int>(size.x), static_cast<int>(size.y), static_cast<int>(mMaxViewportWidth),
                      static_cast<int>(mMaxViewportHeight));
        return 0;
    }
    if (!mColorBound) {
        // The readback has nowhere to pack the frame until the buffers are handed over.
        QEL_LOG_ERROR(kTag, "render_frame: No frame buffer bound; call allocate_scene_buffers first.");
        return 0;
    }
    // A failed server render returns 0 before any copy is made.
    if (!mServer->render_frame(cameraIndex)) return 0;
    // A camera whose pose is not finite has no frame (the transforms warn once while it lasts).
    if (cameraIndex != 0xFFFFFFFFu && mServer->transforms().camera_left_out(cameraIndex)) return 0;
    // The frame's own bytes: the packing's last word may run past them.
    const uint32_t frameBytes = 3 * size.x * size.y;
    if (!mOutput || !backend::cuda_mem_copy_from_ext_mem(mImports[Color], mOutput, frameBytes)) {
        QEL_ASSERT_MSG("GPUBridge: Failed to copy camera color buffer to CUDA.");
        return 0;  // the output does not hold this frame
    }
    return mOutput;
}

bool GPUBridge::pick_pixel(uint32_t cameraIndex, uint2 pixel, float3& position, SceneReference& reference) {
    if (!check_started("pick_pixel")) return false;
    // Picking needs a loaded scene, and without one this returns false without calling the server.
    if (!mServer->scene()) return false;
    return mServer->pick_pixel(cameraIndex, pixel, position, reference);
}

bool GPUBridge::trace_ray(float3 origin, float3 direction, float2 range, float3& position,
                          SceneReference& reference) {
    if (!check_started("trace_ray")) return false;
    // Ray tracing also needs a loaded scene, and without one this returns false without calling
    // the server.
    if (!mServer->scene()) return false;
    return mServer->trace_ray(origin, direction, range, position, reference);
}

bool GPUBridge::set_env_map(uint32_t index) {
    if (!check_started("set_env_map")) return false;
    const SceneInstance* scene = mServer->scene();
    // The index must name one of the loaded scene's environment maps.
    if (!scene || index >= scene->environmentMaps.size()) return false;
    mServer->renderer().set_env_map_index(index);
    return true;
}

bool GPUBridge::set_deform_entity_active_triangles(uint32_t deformIdx, uint32_t count) {
    // This is checked before check_started, so a missing server is reported by this function's own
    // name.
    if (!mServer) {
        QEL_LOG_ERROR(kTag, "set_deform_entity_active_triangles: Bridge not started.");
        return false;
    }
    if (!check_started("set_deform_entity_active_triangles")) return false;
    if (deformIdx >= mBuffers.deformObjectCount) {
        QEL_LOG_ERROR(kTag, "set_deform_entity_active_triangles: deformIdx %u out of range (numDeformGeom = %u).",
                      deformIdx, mBuffers.deformObjectCount);
        return false;
    }
    const Vector<uint32_t>& table = mServer->transforms().indirection();
    // Deformable slots follow the first deformable reference. For example, with
    // deformFirstReference 12, deformIdx 3 reads table[15].
    const uint32_t slot = mBuffers.deformFirstReference + deformIdx;
    const uint32_t entity = slot < table.size() ? table[slot] : kUnmapped;
    if (entity == kUnmapped) {
        QEL_LOG_ERROR(kTag, "set_deform_entity_active_triangles: deform entity %u not mapped to a scene instance.",
                      deformIdx);
        return false;
    }
    mServer->set_deform_entity_active_triangles(entity, count);
    return true;
}

}  // namespace qel
