/*
 * Lets the caller drive the GPU scene from shared buffers of rigid-body poses, deformable geometry
 * and camera poses. Each SceneReference (a UUID plus a node name) is resolved against the loaded
 * scene asset into a mesh-instance entity index by counting entities the same way the scene
 * instance makes them, sub-scenes included. The two-way map (mIndirection, mInstanceReferences) is
 * uploaded as a GPU table, and each pre-render stage dispatches up to four compute passes that
 * read it. The expected order is on_init, set_interop, bind_scene, then on_pre_render each frame,
 * with report_poses after that frame's submission has completed. check_deformable_references
 * validates the deformable part of a reference list before it is handed over.
 */
#include "render/components/transform_component.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "asset_db/scene_asset.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "render/passes/pass_resources.h"
#include "render/renderer.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_instance.h"

namespace qel {
namespace {

constexpr const char* kTag = "Transform Component";
constexpr const char* kNotReady = "Interop Transform: Sub-scene asset not ready.";
// mPipelines[i] is made from program kFirstProgram + i, so programs 20 to 23 fill slots 0 to 3.
// on_pre_render uses slot 0 for rigid bodies, 1 for deformable vertices, 2 for deformable
// triangles and 3 for cameras.
constexpr uint32_t kFirstProgram = 20;
// Sub-scenes nested deeper than this are treated as empty (a cycle would never end).
constexpr uint32_t kMaxDepth = 32;

// The scene asset behind `ref` when it is loaded, as the scene instance takes it.
const SceneAsset* loaded_scene(AssetRef ref) {
    // No asset database means no scene, so every caller treats the asset as not loaded.
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return nullptr;
    const AssetRecord* record = db->find_record(ref);
    const AssetParams* data = db->try_get_data(ref);
    // A record, a loaded status, a params entry and its payload must all be present. Without any
    // one of them the sub-scene or scene counts as empty rather than failing.
    if (!record || !is_asset_loaded(record->status) || !data || !data->data) return nullptr;
    return static_cast<const SceneAsset*>(data->data);
}

// Declared ahead because entities_of and entity_count call each other for each nested sub-scene.
uint32_t entity_count(const SceneAsset& scene, uint32_t depth);

// The mesh-instance entities one instance becomes, counted exactly as the
// scene instance makes them: dynamic meshes without vertices or triangles
// are refused and make none; a sub-scene makes those of its own list.
uint32_t entities_of(const InstanceAsset& instance, uint32_t depth) {
    switch (instance.type) {
        case EInstanceType::Primitive:
        case EInstanceType::Mesh:
            return 1;
        case EInstanceType::DynamicMesh:
            // A dynamic mesh with 100 vertices and 0 triangles makes no entity, so the entities
            // after it take its place in the count.
            return instance.data.dynamicMesh.numVertices != 0 && instance.data.dynamicMesh.numTriangles != 0 ? 1 : 0;
        case EInstanceType::SubScene: {
            // Each nesting adds one to depth, so at most kMaxDepth levels below the top list are
            // counted.
            if (depth >= kMaxDepth) return 0;
            const SceneAsset* sub = loaded_scene(instance.data.subScene.uri);
            // A sub-scene that is not loaded counts zero entities, the same as one past the depth
            // limit.
            return sub ? entity_count(*sub, depth + 1) : 0;
        }
    }
    // Only reached for a type value outside the listed cases, which makes no entity.
    return 0;
}

// Example: [Mesh, DynamicMesh with 0 triangles, SubScene holding two Meshes] gives 1 + 0 + 2 = 3.
uint32_t entity_count(const SceneAsset& scene, uint32_t depth) {
    uint32_t n = 0;
    for (const InstanceAsset& instance : scene.instanceArray) n += entities_of(instance, depth);
    return n;
}

// Walks the same tree as entity_count, stopping at the first dynamic mesh that asks for
// connectivity rebuilt at run time. Unloaded sub-scenes and those past kMaxDepth are skipped.
bool has_runtime_connectivity(const SceneAsset& scene, uint32_t depth) {
    for (const InstanceAsset& instance : scene.instanceArray) {
        if (instance.type == EInstanceType::DynamicMesh && instance.data.dynamicMesh.dynamicConnectivity) return true;
        if (instance.type == EInstanceType::SubScene && depth < kMaxDepth) {
            const SceneAsset* sub = loaded_scene(instance.data.subScene.uri);
            if (sub && has_runtime_connectivity(*sub, depth + 1)) return true;
        }
    }
    return false;
}

// Identical ids match without the cache. Otherwise the cache decides, and with no cache, distinct
// ids never match.
bool same_name(StringId a, StringId b) {
    if (a == b) return true;
    StringCache* cache = Singleton<StringCache>::get();
    return cache && cache->equals(a, b);
}

// Falls back to "" for a zero id, a missing cache or an unknown id, so the result can always go
// straight into a %s.
const char* name_text(StringId name) {
    StringCache* cache = Singleton<StringCache>::get();
    const char* text = cache && name ? cache->lookup(name) : nullptr;
    return text ? text : "";
}

// The position among the entities of `scene` of the first instance named
// `name` (not a sub-scene, making one entity), searched through nested
// sub-scenes in entity order; kUnmapped when there is none. `found` gets it.
uint32_t find_named(const SceneAsset& scene, StringId name, uint32_t depth, const InstanceAsset** found) {
    // k is the running entity offset within this list. It advances by what each instance makes, so
    // the returned index lines up with the scene instance's meshInstances.
    uint32_t k = 0;
    for (const InstanceAsset& inner : scene.instanceArray) {
        const uint32_t made = entities_of(inner, depth);
        // A sub-scene is searched by name only, never by its own name, and an unloaded or too-deep
        // one yields no match but still advances k by zero.
        if (inner.type == EInstanceType::SubScene) {
            const SceneAsset* sub = depth < kMaxDepth ? loaded_scene(inner.data.subScene.uri) : nullptr;
            const uint32_t at = sub ? find_named(*sub, name, depth + 1, found) : kUnmapped;
            // The inner index is relative to the sub-scene's first entity. For [Mesh a,
            // SubScene(Mesh b, Mesh c)] and name c: a gives k = 1, c is at 1 inside, so the result
            // is 2.
            if (at != kUnmapped) return k + at;
        } else if (made == 1 && same_name(inner.name, name)) {
            // Only single-entity instances reach here, so a dynamic mesh that was refused can
            // never be returned.
            if (found) *found = &inner;
            return k;
        }
        k += made;
    }
    return kUnmapped;
}

// The entity index the reference (u, n) names, or kUnmapped; `report` says
// why not on the channels of the mapping. `found` gets the instance named.
uint32_t resolve(const SceneAsset& scene, uint64_t uuid, StringId name, bool report = true,
                 const InstanceAsset** found = nullptr) {
    // o is the entity offset of the current top-level instance, counted at depth 0 like the scene
    // instance's own list.
    uint32_t o = 0;
    for (const InstanceAsset& instance : scene.instanceArray) {
        const uint32_t made = entities_of(instance, 0);
        // A matching UUID on a non-sub-scene instance also needs the name. On a name mismatch the
        // scan goes on, so a later instance with the same UUID can still match.
        if (instance.uuid == uuid && instance.type != EInstanceType::SubScene) {
            if (made == 1 && same_name(instance.name, name)) {
                if (found) *found = &instance;
                return o;
            }
        } else if (instance.uuid == uuid) {
            // A UUID that names a sub-scene ends the scan here: the node name is then looked up
            // inside it, and the top-level instances after it are not tried.
            const SceneAsset* sub = loaded_scene(instance.data.subScene.uri);
            if (!sub) {
                if (report) QEL_ASSERT_MSG(kNotReady);
                return kUnmapped;
            }
            // A node of that name at any depth inside; none: unmapped without a message.
            const uint32_t k = find_named(*sub, name, 1, found);
            return k != kUnmapped ? o + k : kUnmapped;
        }
        o += made;
    }
    // With report off, callers such as check_deformable_references log their own message instead
    // of this warning.
    if (!report) return kUnmapped;
    const char* text = name_text(name);
    QEL_LOG_WARNING(kTag, "Interop Transform: Could not find instance for scene ref '%s' (UUID: %llu).", text,
                    static_cast<unsigned long long>(uuid));
    return kUnmapped;
}

// A missing buffer records no barrier, so callers can pass what the scene returns without checking
// it.
void barrier(CommandBuffer* cmd, GraphicsBuffer* buffer) {
    if (buffer) backend::cmdb_buffer_barrier(cmd, buffer);
}

// Argument a is the stage's renderer handle. The device comes from that renderer and the shader
// library from its singleton.
bool on_init_cb(uint64_t a, uint64_t, void* user) {
    return static_cast<TransformComponent*>(user)->on_init(stage_renderer(a)->device(),
                                                           Singleton<ShaderLibrary>::get());
}
bool on_shutdown_cb(uint64_t, uint64_t, void* user) { return static_cast<TransformComponent*>(user)->on_shutdown(); }
// Registered for both SceneLoaded and Update, so either stage makes the next pre-render copy the
// poses again.
bool on_written_cb(uint64_t, uint64_t, void* user) {
    static_cast<TransformComponent*>(user)->mark_written();
    return true;
}
// Without a scene the stage still succeeds, and nothing is recorded.
bool on_pre_render_cb(uint64_t a, uint64_t b, void* user) {
    Renderer* renderer = stage_renderer(a);
    const RenderPayload* payload = stage_payload<RenderPayload>(b);
    if (!renderer->scene()) return true;
    return static_cast<TransformComponent*>(user)->on_pre_render(payload->commandBuffer, renderer->gpu_scene());
}

}  // namespace

void TransformComponent::register_with(Renderer& renderer, uint8_t priority) {
    // Every stage uses the same priority and passes this component as the user pointer that the
    // callbacks cast back.
    renderer.register_callback(InjectionPoint_Init, &on_init_cb, priority, this);
    renderer.register_callback(InjectionPoint_Shutdown, &on_shutdown_cb, priority, this);
    renderer.register_callback(InjectionPoint_SceneLoaded, &on_written_cb, priority, this);
    renderer.register_callback(InjectionPoint_Update, &on_written_cb, priority, this);
    renderer.register_callback(InjectionPoint_PreRender, &on_pre_render_cb, priority, this);
}

TransformComponent::TransformComponent(Allocator* allocator)
    : mAllocator(allocator),
      mReferences(allocator),
      mIndirection(allocator),
      mInstanceReferences(allocator),
      mPoseLeftOut(allocator) {}

TransformComponent::~TransformComponent() { on_shutdown(); }

bool TransformComponent::on_init(VulkanDevice* device, const ShaderLibrary* library) {
    // Shutting down first frees the pipelines and buffers of an earlier init, so calling on_init
    // twice leaks nothing.
    on_shutdown();
    mDevice = device;
    for (uint32_t i = 0; i < 4; ++i)
        mPipelines[i] = library && device
                            ? backend::create_compute_shader(device, library->get_shader(kFirstProgram + i))
                            : nullptr;
    mIndirectionDirty = true;
    mWritten = true;
    return true;
}

bool TransformComponent::on_shutdown() {
    // Only device objects are released here. References and both maps survive, and the dirty flag
    // makes the next pre-render upload the table again.
    for (ComputeShader*& p : mPipelines) {
        if (p) backend::destroy_compute_shader(p);
        p = nullptr;
    }
    destroy_indirection();
    destroy_pose_status();
    mIndirectionDirty = true;
    return true;
}

void TransformComponent::destroy_indirection() {
    if (mIndirectionUpload) backend::destroy_graphics_buffer(mIndirectionUpload);
    if (mIndirectionBuffer) backend::destroy_graphics_buffer(mIndirectionBuffer);
    mIndirectionUpload = mIndirectionBuffer = nullptr;
}

void TransformComponent::destroy_pose_status() {
    if (mPoseStatus) backend::destroy_graphics_buffer(mPoseStatus);
    mPoseStatus = nullptr;
    // Clearing the pending flag stops report_poses from reading a buffer that no longer exists.
    mPoseStatusPending = false;
}

void TransformComponent::drop_interop() {
    // Every list is emptied and the buffer set reset, so the next pre-render builds a one-byte
    // table, makes no status buffer and drives nothing.
    mReferences.clear();
    mIndirection.clear();
    mInstanceReferences.clear();
    mPoseLeftOut.clear();
    mBuffers = InteropBufferSet();
    destroy_pose_status();
    mIndirectionDirty = true;
    mWritten = true;
}

bool TransformComponent::set_interop(const InteropBufferSet& buffers, const Vector<SceneReference>& references) {
    // The status words: the bodies', then the cameras'.
    if (!mReferences.assign(references) || !mPoseLeftOut.resize(buffers.rigidCount + buffers.cameraCount)) {
        // Sized rigidCount + cameraCount: 3 bodies and 2 cameras give 5 status words, with the
        // cameras at words 3 and 4.
        QEL_LOG_ERROR(kTag, "Out of memory: no room for %u references and %u pose status words; nothing is driven.",
                      references.size(), buffers.rigidCount + buffers.cameraCount);
        drop_interop();
        return false;
    }
    mBuffers = buffers;
    // A new allocation starts with nothing left out, so its first non-finite pose is always warned
    // about.
    for (uint8_t& left : mPoseLeftOut) left = 0;
    mIndirectionDirty = true;
    mWritten = true;
    return true;
}

bool TransformComponent::bind_scene(AssetRef sceneAsset, const SceneInstance& instance) {
    const uint32_t references = mReferences.size();
    const uint32_t entities = instance.meshInstances.size();
    // mIndirection gets one entry per reference and mInstanceReferences one per mesh-instance
    // entity, both filled with kUnmapped before any reference resolves.
    if (!mIndirection.resize(references) || !mInstanceReferences.resize(entities)) {
        QEL_LOG_ERROR(kTag, "Out of memory: no room to map %u references to %u instances; nothing is driven.",
                      references, entities);
        drop_interop();
        return false;
    }
    for (uint32_t& e : mIndirection) e = kUnmapped;
    for (uint32_t& r : mInstanceReferences) r = kUnmapped;
    mIndirectionDirty = true;
    mWritten = true;
    mRuntimeConnectivity = false;
    // A newly bound scene has no lists for its dynamic meshes yet.
    mConnectivityRequest = true;

    const SceneAsset* scene = loaded_scene(sceneAsset);
    // The scene asset is not loaded yet. The binding still succeeds with every reference unmapped,
    // so nothing is driven until the scene is bound again.
    if (!scene) {
        QEL_ASSERT_MSG(kNotReady);
        return true;
    }
    mRuntimeConnectivity = has_runtime_connectivity(*scene, 0);
    for (uint32_t i = 0; i < references; ++i) {
        const uint32_t o = resolve(*scene, mReferences[i].targetUUID, mReferences[i].nodeName);
        if (o == kUnmapped) continue;
        // resolve counts entities from the asset; an index past the scene instance's list would
        // overrun mInstanceReferences, so it is skipped.
        if (o >= entities) {
            QEL_ASSERT_MSG("Transform Component: Index past the number of existing instances.");
            continue;
        }
        // Only the first reference to an instance drives it and answers for it.
        if (mInstanceReferences[o] != kUnmapped) {
            QEL_LOG_WARNING(kTag, "Multiple references at pointing to the same instance.");
            continue;
        }
        // The forward entry feeds the GPU table and the backward one answers
        // reference_of_instance.
        mIndirection[i] = o;
        mInstanceReferences[o] = i;
    }
    return true;
}

void TransformComponent::unbind_scene() {
    // mIndirection keeps its size so the GPU table still has an entry for each reference, now
    // unmapped; clearing mInstanceReferences makes every entity answer kUnmapped.
    for (uint32_t& e : mIndirection) e = kUnmapped;
    mInstanceReferences.clear();
    mRuntimeConnectivity = false;
    mIndirectionDirty = true;
    mWritten = true;
}

// Out of range, including after unbind_scene, answers kUnmapped.
uint32_t TransformComponent::reference_of_instance(uint32_t entity) const {
    return entity < mInstanceReferences.size() ? mInstanceReferences[entity] : kUnmapped;
}

const SceneReference* TransformComponent::reference(uint32_t index) const {
    return index < mReferences.size() ? &mReferences[index] : nullptr;
}

bool TransformComponent::on_pre_render(CommandBuffer* cmd, RenderingScene& scene) {
    // Without a command buffer or an initialized device, nothing is recorded and the frame
    // proceeds.
    if (!cmd || !mDevice) return true;
    const uint32_t references = mIndirection.size();
    if (mIndirectionDirty) {
        destroy_indirection();
        // Four bytes per reference, so 10 references give 40 bytes. With none it is 1 byte, so the
        // buffers are never asked for zero bytes.
        const uint64_t bytes = references ? 4ull * references : 1ull;
        mIndirectionUpload = backend::create_graphics_buffer(mDevice, bytes, 4, EGraphicsBufferType::Upload,
                                                             EGraphicsBufferFlags::None, nullptr);
        mIndirectionBuffer = backend::create_graphics_buffer(mDevice, bytes, 4, EGraphicsBufferType::GPU,
                                                             EGraphicsBufferFlags::None, nullptr);
        if (!mIndirectionUpload || !mIndirectionBuffer) {
            // The table stays dirty: the next frame makes it again.
            destroy_indirection();
            QEL_LOG_ERROR(kTag, "The device could not make the indirection table's buffers; the frame is not rendered.");
            return false;
        }
        if (references && !backend::set_buffer_data(mIndirectionUpload, mIndirection.data(), bytes, 0)) {
            // Copied unwritten, it would drive the wrong instances: the table stays dirty.
            destroy_indirection();
            QEL_LOG_ERROR(kTag, "The indirection table could not be written; the frame is not rendered.");
            return false;
        }
        // The upload-to-GPU copy is recorded on this frame's command buffer, and the barrier
        // orders it before the passes below read the table.
        backend::cmdb_copy_buffer(cmd, mIndirectionUpload, 0, mIndirectionBuffer, 0, bytes);
        barrier(cmd, mIndirectionBuffer);
        mIndirectionDirty = false;
        // A new allocation may hold other counts of bodies and cameras.
        destroy_pose_status();
    }
    // The status words of the bodies and cameras, made again at the next
    // frame when the device could not make them.
    const uint64_t statusBytes = 4ull * mPoseLeftOut.size();
    // Four bytes per status word: 5 words give 20 bytes. The size follows mPoseLeftOut as set by
    // set_interop.
    if (!mPoseStatus && statusBytes > 0) {
        mPoseStatus = backend::create_graphics_buffer(mDevice, statusBytes, 4, EGraphicsBufferType::Readback,
                                                      EGraphicsBufferFlags::None, "Pose Status");
        void* words = mPoseStatus ? backend::map_buffer(mPoseStatus) : nullptr;
        if (!words) {
            destroy_pose_status();
            QEL_LOG_ERROR(kTag, "The device could not make the pose status buffer; the frame is not rendered.");
            return false;
        }
        // Zeroed so a word that no pass writes reads as a finite pose.
        std::memset(words, 0, statusBytes);
        backend::unmap_buffer(mPoseStatus);
    }
    GraphicsBuffer* entities = scene.entity_buffer();
    const InteropBufferSet& b = mBuffers;
    // Entity records changed on the CPU (active triangle counts) go up first;
    // the caller's poses below then take precedence over them.
    scene.upload_entities(cmd);
    barrier(cmd, entities);
    // Nothing new to copy: the records still hold what the last copy wrote.
    const bool copy = mWritten || scene.record_uploads() != mRecordUploads;

    // Rigid bodies past the reference list have no entry: they are not run.
    const uint32_t bodies = b.rigidCount < references ? b.rigidCount : references;
    // The rigid pass writes into the top-level instance records, so without a top-level structure
    // it is skipped.
    TLAS* tlas = scene.rtas().tlas_count() > 0 ? scene.get_tlas() : nullptr;
    GraphicsBuffer* instances = tlas ? backend::get_tlas_instance_buffer(tlas) : nullptr;
    if (copy && b.rigidPositionBuffer && b.rigidRotationBuffer && bodies > 0 && entities && instances &&
        mPoseStatus && mPipelines[0]) {
        ComputeShader* p = mPipelines[0];
        // Only the first constant is set (the body count); the other fifteen words are zero.
        const uint32_t constants[16] = {bodies};
        backend::cmdb_set_compute_shader_constants(cmd, p, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_IndirectionBuffer", mIndirectionBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_RigidPositionBuffer", b.rigidPositionBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_RigidRotationBuffer", b.rigidRotationBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_RTInstanceDataRW", instances);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_EntityBufferRW", entities);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_RigidPoseStatusRW", mPoseStatus);
        PassResources(EShaderStages::Compute).storage_write(mPoseStatus).declare(cmd);
        // 32 threads per group: 70 bodies give (70 + 31) / 32 = 3 groups.
        backend::cmdb_dispatch(cmd, p, (bodies + 31) / 32, 1, 1, true);
        barrier(cmd, entities);
        barrier(cmd, instances);
        // Read through the host mapping once the submission is waited for.
        PassResources(EShaderStages::Compute).host_read(mPoseStatus).declare(cmd);
        // Marks the status words for report_poses, which may read them only after this submission
        // has completed.
        mPoseStatusPending = true;
        // Records on the scene's acceleration-structure state that the instance records were
        // written on the GPU this frame.
        scene.rtas().mark_instances_written();
    }

    if (copy && b.deformVertexCount != 0 && b.deformVertexPositionBuffer && b.deformVertexUVBuffer &&
        b.deformTriangleIndexBuffer && entities && mPipelines[1] && mPipelines[2]) {
        // firstVertex and firstTriangle run through the caller's packed vertex and triangle
        // buffers. Objects of 100 vertices and 50 triangles, then 80 and 40, make the second start
        // at 100 and 50.
        const Vector<GpuEntity>& records = scene.entities();
        uint32_t firstVertex = 0, firstTriangle = 0;
        for (uint32_t d = 0; d < b.deformObjectCount; ++d) {
            const uint32_t slot = b.deformFirstReference + d;
            const uint32_t e = slot < references ? mIndirection[slot] : kUnmapped;
            if (e == kUnmapped || e >= records.size()) {
                QEL_ASSERT_MSG("Interop Transform: Invalid entity index in indirection table.");
                continue;  // its counts are unknown: the objects after it keep their places
            }
            const GpuEntity& entity = records[e];
            // Counts come from the entity record, mesh[0] vertices and mesh[1] triangles, only
            // when the dynamic bit is set. Otherwise the object dispatches nothing and moves no
            // offset.
            const uint32_t vertices = entity.dynamic & 1u ? entity.mesh[0] : 0;
            const uint32_t triangles = entity.dynamic & 1u ? entity.mesh[1] : 0;
            // Both passes share these nine words: object, vertex and triangle totals, entity, this
            // object's vertex start and count, triangle start and count, then the active triangle
            // count.
            const uint32_t constants[16] = {b.deformObjectCount, b.deformVertexCount, b.deformTriangleCount, e,
                                            firstVertex, vertices, firstTriangle, triangles,
                                            entity.activeTriangles};
            if (vertices > 0) {
                ComputeShader* p = mPipelines[1];
                backend::cmdb_set_compute_shader_constants(cmd, p, constants);
                backend::cmdb_set_compute_shader_buffer(cmd, p, "_DeformablePositionBuffer",
                                                        b.deformVertexPositionBuffer);
                backend::cmdb_set_compute_shader_buffer(cmd, p, "_DeformableUVBuffer", b.deformVertexUVBuffer);
                backend::cmdb_set_compute_shader_buffer(cmd, p, "_EntityBuffer", entities);
                backend::cmdb_set_compute_shader_buffer(cmd, p, "_VertexBufferRW", scene.vertex_buffer());
                // 32 vertices per group (100 vertices give 4 groups); the barrier keeps the next
                // object's writes ordered after this one's.
                backend::cmdb_dispatch(cmd, p, (vertices + 31) / 32, 1, 1, true);
                barrier(cmd, scene.vertex_buffer());
            }
            if (triangles > 0) {
                ComputeShader* p = mPipelines[2];
                backend::cmdb_set_compute_shader_constants(cmd, p, constants);
                backend::cmdb_set_compute_shader_buffer(cmd, p, "_EntityBuffer", entities);
                backend::cmdb_set_compute_shader_buffer(cmd, p, "_InstanceBuffer", scene.instance_buffer());
                backend::cmdb_set_compute_shader_buffer(cmd, p, "_DeformableIndexBuffer", b.deformTriangleIndexBuffer);
                backend::cmdb_set_compute_shader_buffer(cmd, p, "_MeshletBufferRW", scene.meshlet_buffer());
                // 64 triangles per group, so 50 triangles give 1 group; the meshlet barrier comes
                // before the connectivity build reads them.
                backend::cmdb_dispatch(cmd, p, (triangles + 63) / 64, 1, 1, true);
                barrier(cmd, scene.meshlet_buffer());
            }
            firstVertex += vertices;
            firstTriangle += triangles;
        }
    }

    // After the triangles above are written: when asked for (a scene bound),
    // every frame for meshes whose connectivity changes at run time, and
    // whenever the scene's lists no longer match its triangles (active counts
    // changed, or the caller's triangles had not arrived at the last build).
    if (mConnectivityRequest || mRuntimeConnectivity || scene.connectivity_wanted()) {
        // The request flag clears only here, so a bound scene gets its lists at the first
        // pre-render that reaches this point.
        scene.build_connectivity(cmd);
        mConnectivityRequest = false;
    }

    // Camera count and records come from the scene, not from the caller's cameraCount.
    GraphicsBuffer* cameras = scene.cameras().buffer();
    const uint32_t cameraCount = scene.cameras().count();
    if (copy && b.cameraPositionBuffer && b.cameraRotationBuffer && cameras && cameraCount > 0 && mPoseStatus &&
        mPipelines[3]) {
        ComputeShader* p = mPipelines[3];
        // The cameras' status words follow the bodies'.
        const uint32_t constants[16] = {cameraCount, b.rigidCount};
        // The second constant is rigidCount, the offset of the first camera word: with 3 bodies,
        // camera 0 writes word 3.
        backend::cmdb_set_compute_shader_constants(cmd, p, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_CameraPositionBuffer", b.cameraPositionBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_CameraRotationBuffer", b.cameraRotationBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_CameraBufferRW", cameras);
        backend::cmdb_set_compute_shader_buffer(cmd, p, "_CameraPoseStatusRW", mPoseStatus);
        PassResources(EShaderStages::Compute).storage_write(mPoseStatus).declare(cmd);
        // 32 cameras per group, so 1 to 32 cameras take one group.
        backend::cmdb_dispatch(cmd, p, (cameraCount + 31) / 32, 1, 1, true);
        barrier(cmd, cameras);
        PassResources(EShaderStages::Compute).host_read(mPoseStatus).declare(cmd);
        mPoseStatusPending = true;
    }
    // Both are updated whether or not any pass ran, so a pass skipped for a missing buffer waits
    // for the next mark_written or record upload.
    mWritten = false;
    mRecordUploads = scene.record_uploads();
    return true;
}

bool TransformComponent::report_poses() {
    // Nothing to read when no rigid or camera pass has run since the last read, or the buffer was
    // dropped.
    if (!mPoseStatusPending || !mPoseStatus) return true;
    const uint32_t* words = static_cast<const uint32_t*>(backend::map_buffer(mPoseStatus));
    if (!words) {
        // Whether a camera had a finite pose is unknown: its frame cannot be
        // handed out. Still pending, the words are read after the next frame.
        QEL_LOG_ERROR(kTag, "The pose status could not be read back; the frame is not rendered.");
        return false;
    }
    // Cleared only after a successful map, so a failed map leaves the words to be read at the next
    // call.
    mPoseStatusPending = false;
    const uint32_t bodies = mBuffers.rigidCount;
    for (uint32_t w = 0; w < mPoseLeftOut.size(); ++w) {
        // A nonzero word means the pass found the pose not finite.
        const uint8_t left = words[w] != 0 ? 1 : 0;
        // Once while it lasts: again only after a finite pose came between.
        if (left && !mPoseLeftOut[w] && w < bodies) {
            // Body words line up with the reference list in order, so word w names reference w.
            const SceneReference* ref = reference(w);
            const char* name = ref ? name_text(ref->nodeName) : "";
            QEL_LOG_WARNING(kTag,
                            "Interop Transform: Rigid body %u (scene ref '%s', UUID: %llu) has a pose that is not "
                            "finite; it is left out of the scene until a finite pose arrives.",
                            w, name, static_cast<unsigned long long>(ref ? ref->targetUUID : ~0ull));
        } else if (left && !mPoseLeftOut[w]) {
            // Camera words follow the bodies', so word w is scene camera w - bodies.
            QEL_LOG_WARNING(kTag,
                            "Interop Transform: Camera %u has a pose that is not finite; its frames are not rendered "
                            "until a finite pose arrives.",
                            w - bodies);
        }
        // Stored every read, so a later finite pose resets the word and a new non-finite one is
        // warned about again.
        mPoseLeftOut[w] = left;
    }
    backend::unmap_buffer(mPoseStatus);
    return true;
}

bool check_deformable_references(AssetRef sceneAsset, const Vector<GpuEntity>& entities,
                                 const Vector<SceneReference>& references, uint32_t firstDeformable,
                                 uint32_t deformObjects, const char* tag) {
    const SceneAsset* scene = loaded_scene(sceneAsset);
    if (!scene || deformObjects == 0) return true;  // nothing to map them to: the binding reports it
    // The list of entities is scratch memory released when the scope ends.
    LinearAllocatorScope scope;
    Vector<uint32_t> meshes(scope.allocator());  // the entity each deformable object names
    // One entry per deformable object, kept so the duplicate check below does not resolve each of
    // them twice.
    if (!meshes.resize(deformObjects)) {
        QEL_LOG_ERROR(tag, "allocate_scene_buffers: Out of memory checking %u deformable objects.", deformObjects);
        return false;
    }
    for (uint32_t d = 0; d < deformObjects; ++d) {
        const uint32_t slot = firstDeformable + d;
        // The list is shorter than rigid bodies plus deformable objects. A dynamic mesh that no
        // deformable reference names is looked up only to make the message point at the likely
        // one.
        if (slot >= references.size()) {
            // Name a dynamic mesh that no deformable reference names: the likely one.
            const InstanceAsset* unnamed = nullptr;
            for (const InstanceAsset& instance : scene->instanceArray) {
                // Dynamic meshes without vertices or triangles are skipped because the scene
                // instance makes no entity for them.
                if (instance.type != EInstanceType::DynamicMesh || entities_of(instance, 0) == 0) continue;
                bool named = false;
                for (uint32_t r = firstDeformable; r < references.size() && !named; ++r)
                    named = references[r].targetUUID == instance.uuid && same_name(references[r].nodeName, instance.name);
                if (!named) {
                    unnamed = &instance;
                    break;
                }
            }
            if (unnamed)
                QEL_LOG_ERROR(tag,
                              "allocate_scene_buffers: Deformable object %u has no SceneReference (the list holds %u "
                              "of %u: one per rigid body, then one per deformable object); the dynamic mesh '%s' "
                              "(UUID: %llu) would never be drawn.",
                              d, references.size(), firstDeformable + deformObjects, name_text(unnamed->name),
                              static_cast<unsigned long long>(unnamed->uuid));
            else
                QEL_LOG_ERROR(tag,
                              "allocate_scene_buffers: Deformable object %u has no SceneReference (the list holds %u "
                              "of %u: one per rigid body, then one per deformable object).",
                              d, references.size(), firstDeformable + deformObjects);
            return false;
        }
        const SceneReference& ref = references[slot];
        // Resolved without reporting, so only this check's message under tag is logged.
        const uint32_t e = resolve(*scene, ref.targetUUID, ref.nodeName, false);
        // The reference must name an entity whose dynamic bit is set, or the deformable passes
        // would find no counts for it.
        if (e == kUnmapped || e >= entities.size() || !(entities[e].dynamic & 1u)) {
            QEL_LOG_ERROR(tag,
                          "allocate_scene_buffers: Deformable object %u's SceneReference '%s' (UUID: %llu) names no "
                          "dynamic mesh of the scene; it would never be drawn.",
                          d, name_text(ref.nodeName), static_cast<unsigned long long>(ref.targetUUID));
            return false;
        }
        meshes[d] = e;
    }
    // One mesh takes one reference: a second deformable object would never be
    // drawn and those after it would read its vertices; a rigid body would
    // not be driven.
    for (uint32_t r = 0; r + 1 < firstDeformable + deformObjects; ++r) {
        // Each reference before the last is compared with every deformable object after it. With
        // two bodies and three deformables, bodies 0 and 1 check all three, deformable 0 checks 1
        // and 2, and deformable 1 checks 2.
        const SceneReference& first = references[r];
        const bool rigid = r < firstDeformable;
        const uint32_t e =
            rigid ? resolve(*scene, first.targetUUID, first.nodeName, false) : meshes[r - firstDeformable];
        if (e == kUnmapped) continue;
        // Rigid references start at deformable 0. A deformable one starts just past itself, so no
        // pair is checked twice.
        for (uint32_t d = rigid ? 0 : r - firstDeformable + 1; d < deformObjects; ++d) {
            if (meshes[d] != e) continue;
            const SceneReference& second = references[firstDeformable + d];
            const InstanceAsset* mesh = nullptr;
            // Resolved again only to fetch the named instance for its name and UUID in the
            // message.
            resolve(*scene, second.targetUUID, second.nodeName, false, &mesh);
            QEL_LOG_ERROR(tag,
                          "allocate_scene_buffers: %s %u's SceneReference '%s' (UUID: %llu) and deformable object "
                          "%u's SceneReference '%s' (UUID: %llu) both name the dynamic mesh '%s' (UUID: %llu); a "
                          "dynamic mesh takes one reference.",
                          rigid ? "Rigid body" : "Deformable object", rigid ? r : r - firstDeformable,
                          name_text(first.nodeName), static_cast<unsigned long long>(first.targetUUID), d,
                          name_text(second.nodeName), static_cast<unsigned long long>(second.targetUUID),
                          name_text(mesh ? mesh->name : 0), static_cast<unsigned long long>(mesh ? mesh->uuid : 0));
            return false;
        }
    }
    return true;
}

}  // namespace qel
