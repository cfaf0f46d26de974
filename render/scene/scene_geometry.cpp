// RenderingScene: where each entity's mesh lands in the shared vertex and
// meshlet arrays, its meshlet instances, and the acceleration structures over them.
#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/scene/gpu_material.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_instance.h"

namespace qel {

// Gives the entity a slot in the GPU entity array, keyed by the entity's address, and appends one
// meshlet instance per meshlet of its mesh. A new index is the table's size before insertion, so
// the first entity gets 0 and the next 1. Returns the slot, or kNoEntityIndex when any step found
// no room or failed.
uint32_t RenderingScene::add_entity(const MeshInstanceEntity& entity) {
    // An entity passed again keeps its slot; its pose and record are rewritten, and firstInstance
    // then points at the instances appended by this call.
    auto found = mEntityTable.find(&entity);
    uint32_t index;
    if (found != mEntityTable.end()) {
        index = found->value;
    } else {
        index = mEntityTable.size();
        uint32_t* entry = mEntityTable.find_or_insert(&entity);
        if (!entry) {
            QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for entity %u in the entity table.", index);
            return kNoEntityIndex;
        }
        *entry = index;
    }
    // Entity records and poses are kept as long as the table's index range, grown one slot at a
    // time as new entities arrive.
    if (index >= mEntities.size() && !mEntities.resize(index + 1)) {
        QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for the records of %u entities.", index + 1);
        return kNoEntityIndex;
    }
    if (index >= mPoses.size() && !mPoses.resize(index + 1)) {
        QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for the poses of %u entities.", index + 1);
        return kNoEntityIndex;
    }
    mPoses[index] = EntityPose{entity.position, entity.rotation, entity.scale};
    mDirtyEntities.add(index);

    // A dynamic mesh gets a fresh placement per entity; a file mesh is placed once and shared by
    // every entity naming the same reference.
    const SceneMesh* placed = entity.isDynamic ? add_dynamic_mesh(entity) : add_mesh(entity.mesh);
    if (!placed) return kNoEntityIndex;
    const SceneMesh& mesh = *placed;
    GpuEntity& record = mEntities[index];
    // The two mesh words hold vertex and triangle counts for a dynamic entity, but the 64-bit
    // asset reference split low/high for a file mesh; allocate_rtas tells them apart by the
    // dynamic flag and joins the halves back.
    if (entity.isDynamic) {
        record.mesh[0] = entity.numVertices;
        record.mesh[1] = entity.numTriangles;
        record.activeTriangles = entity.numTriangles;
    } else {
        record.mesh[0] = static_cast<uint32_t>(entity.mesh);
        record.mesh[1] = static_cast<uint32_t>(entity.mesh >> 32);
    }
    record.dynamic = entity.isDynamic ? 1u : 0u;
    fill_entity_transform(record, entity);
    record.firstVertexBlock = mesh.firstVertexBlock;
    record.vertexBlockCount = mesh.vertexBlockCount;
    // The entity's instances are the run appended by the loop below, starting at the instance
    // array's current end.
    record.firstInstance = mInstances.size();
    record.meshletCount = mesh.meshletCount;

    // Only the mesh's material list is read here; when the asset is not Ready, every meshlet's
    // material is looked up with reference 0 and the override.
    const MeshAsset* meshData = nullptr;
    if (!entity.isDynamic) {
        AssetDB* db = Singleton<AssetDB>::get();
        const AssetRecord* meshRecord = db ? db->find_record(entity.mesh) : nullptr;
        if (meshRecord && meshRecord->status == EAssetStatus::Ready)
            meshData = static_cast<const MeshAsset*>(meshRecord->params.data);
    }
    // Each meshlet takes the material of the sub-mesh it came from, as recorded by add_mesh in
    // subMeshOfMeshlet; a sub-mesh index past the material list also gets reference 0.
    for (uint32_t k = 0; k < mesh.meshletCount; ++k) {
        uint32_t material;
        if (entity.isDynamic) {
            material = add_material(entity.materialOverride, 0);
        } else {
            const uint32_t subMesh = mesh.subMeshOfMeshlet[k];
            const AssetRef handle =
                meshData && subMesh < meshData->materials.size() ? meshData->materials[subMesh] : 0;
            material = add_material(handle, entity.materialOverride);
        }
        // A material that could not be added aborts the whole entity.
        if (material == kNoMaterialIndex) return kNoEntityIndex;
        // Flags come from the material record, so a clipped or transparent material marks the
        // instance; allocate_rtas reads those flags to decide opacity.
        GpuInstance instance = {index, mesh.firstMeshlet + k, material, gpu_instance_flags(mMaterials[material]), 0};
        if (!mInstances.push_back(instance)) {
            QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for the records of %u meshlet instances.",
                          mInstances.size() + 1);
            return kNoEntityIndex;
        }
    }
    return index;
}

// Places a file mesh's vertices and meshlet indices at the end of the shared arrays, once per
// reference, and returns its cached placement. Vertex storage is padded to blocks of 128, so each
// placed mesh starts on a block boundary: d stays a multiple of 128 and firstVertexBlock is d >>
// 7.
SceneMesh* RenderingScene::add_mesh(AssetRef ref) {
    auto found = mMeshTable.find(ref);
    if (found != mMeshTable.end()) return &found->value;

    AssetDB* db = Singleton<AssetDB>::get();
    // Without an asset database, kNotFoundAssetRecord is read instead.
    const AssetRecord* record = db ? db->find_record(ref) : &kNotFoundAssetRecord;
    const MeshAsset* data =
        record->status == EAssetStatus::Ready ? static_cast<const MeshAsset*>(record->params.data) : nullptr;
    // The fit check runs before anything grows, with words counted over every sub-mesh, including
    // ones later skipped. Example: 200 vertices pad to 256, and sub-meshes of 64 and 32 triangles
    // count 288 words.
    if (data) {
        uint64_t words = 0;
        for (const SubMesh& sub : data->subMeshes) words += 3ull * sub.triangleCount;
        if (!geometry_fits(mVertices.size() + ((data->vertices.size() + 127ull) & ~127ull),
                           mMeshletWords.size() + words))
            return nullptr;
    }
    SceneMesh* entry = mMeshTable.find_or_insert(ref);
    if (!entry) {
        QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for mesh %u in the mesh table.", mMeshTable.size() + 1);
        return nullptr;
    }
    SceneMesh& mesh = *entry;
    mesh.mesh = ref;
    if (!data) {
        // Placed as an empty range: its instances draw nothing.
        QEL_ASSERT_MSG("Rendering Scene: Failed to fetch mesh.");
        mesh.vertexCount = 0;
        mesh.firstVertexBlock = mVertices.size() >> 7;
        mesh.firstMeshlet = mMeshletWords.size() / kMeshletWordCount;
        return &mesh;
    }
    // Sizes before this mesh, kept so that refuse can cut both arrays back to them.
    const uint32_t d = mVertices.size();
    const uint32_t n = data->vertices.size();
    const uint32_t firstWord = mMeshletWords.size();
    // A mesh that finds no memory is taken out again: no entry names a range
    // that was not filled.
    auto refuse = [&]() -> SceneMesh* {
        QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for a mesh of %u vertices and %u sub-meshes.", n,
                      data->subMeshes.size());
        mVertices.shrink(d);
        mMeshletWords.shrink(firstWord);
        mMeshTable.erase(ref);
        return nullptr;
    };
    // Example: n = 200 at d = 256 gives vertexBlockCount 2 and firstVertexBlock 2, and the array
    // grows to 512 entries, the last 56 being padding.
    mesh.vertexCount = n;
    mesh.vertexBlockCount = (n + 127) >> 7;
    mesh.firstVertexBlock = d >> 7;
    if (!mVertices.resize(d + ((n + 127) & ~127u))) return refuse();
    // Vertices are copied as raw bytes, so the asset's vertex layout must match MeshVertex.
    if (n) std::memcpy(static_cast<void*>(mVertices.data() + d), data->vertices.data(), n * sizeof(MeshVertex));

    mesh.firstMeshlet = mMeshletWords.size() / kMeshletWordCount;
    uint32_t offset = 0;
    for (uint32_t j = 0; j < data->subMeshes.size(); ++j) {
        const uint32_t t = data->subMeshes[j].triangleCount;
        const uint32_t start = offset;
        // offset advances for every sub-mesh, skipped or not, so each later sub-mesh still reads
        // its own slice of the index list.
        offset += t * 3;
        // Only whole meshlets are placed: a sub-mesh that is not packed, or
        // whose indices run past the mesh's, is left out.
        if (t % kMeshletTriangleCount != 0) {
            QEL_ASSERT_MSG("Rendering scene: Meshlet packing expected.");
            continue;
        }
        if (static_cast<uint64_t>(start) + t * 3ull > data->indices.size()) {
            QEL_ASSERT_MSG("Rendering scene: Meshlet packing expected.");
            continue;
        }
        const uint32_t words = mMeshletWords.size();
        if (!mMeshletWords.resize(words + t * 3)) return refuse();
        // Asset indices are local to the mesh; adding d makes them index the shared vertex array.
        for (uint32_t w = 0; w < t * 3; ++w) mMeshletWords[words + w] = data->indices[start + w] + d;
        // One entry per meshlet names its sub-mesh j, which add_entity uses to pick that meshlet's
        // material.
        for (uint32_t m = 0; m < t / kMeshletTriangleCount; ++m)
            if (!mesh.subMeshOfMeshlet.push_back(j)) return refuse();
        mesh.meshletCount += t / kMeshletTriangleCount;
    }
    return &mesh;
}

// Reserves room for a mesh whose vertices and triangles are written at run time, one placement per
// entity. The placement is kept in mDynamicMeshes rather than the mesh table, so it is never
// shared. Triangles are rounded up to whole meshlets of 64: 100 triangles give 2 meshlets, and 200
// vertices reserve 256 slots.
SceneMesh* RenderingScene::add_dynamic_mesh(const MeshInstanceEntity& entity) {
    // Counts come from the scene file: sizes are worked out in 64 bits and
    // checked before anything grows.
    const uint64_t padded = (static_cast<uint64_t>(entity.numVertices) + 127) & ~127ull;
    const uint64_t meshlets = (static_cast<uint64_t>(entity.numTriangles) + 63) >> 6;
    if (!geometry_fits(mVertices.size() + padded, mMeshletWords.size() + meshlets * kMeshletWordCount)) {
        QEL_LOG_ERROR("RenderingScene", "A dynamic mesh of %u vertices and %u triangles does not fit; refused.",
                      entity.numVertices, entity.numTriangles);
        return nullptr;
    }
    const uint32_t d = mVertices.size();
    const uint32_t firstWord = mMeshletWords.size();
    const uint32_t listed = mDynamicMeshes.size();
    SceneMesh* mesh = mDynamicMeshes.emplace_back();
    const uint32_t n = entity.numVertices;
    // A failed emplace leaves mesh null; the placed test below then fails before any array grows.
    if (mesh) {
        mesh->vertexCount = n;
        mesh->vertexBlockCount = static_cast<uint32_t>(padded >> 7);
        mesh->firstVertexBlock = d >> 7;
        mesh->meshletCount = static_cast<uint32_t>(meshlets);
        mesh->firstMeshlet = firstWord / kMeshletWordCount;
    }
    // Every meshlet of a dynamic mesh is of sub-mesh 0.
    const bool placed = mesh && mVertices.resize(static_cast<uint32_t>(d + padded)) &&
                        mMeshletWords.resize(static_cast<uint32_t>(firstWord + meshlets * kMeshletWordCount)) &&
                        mesh->subMeshOfMeshlet.resize(mesh->meshletCount);
    if (!placed) {
        // Nothing of the refused mesh stays in the shared arrays.
        QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for a dynamic mesh of %u vertices and %u triangles.",
                      n, entity.numTriangles);
        mVertices.shrink(d);
        mMeshletWords.shrink(firstWord);
        // The list is cut back to its earlier length, so the refused entry is not left in it.
        mDynamicMeshes.shrink(listed);
        return nullptr;
    }
    return mesh;
}

// Checks the totals a placement would reach: first against 32-bit counts, then, when a device
// exists, against the largest storage buffer it binds. Example: 100,000,000 vertices are
// 4,800,000,000 bytes and fail on any device whose limit is below that.
bool RenderingScene::geometry_fits(uint64_t vertices, uint64_t meshletWords) const {
    // Meshlet words are 32-bit vertex indices, and both arrays count in 32 bits.
    if (vertices > 0xFFFFFFFFull || meshletWords > 0xFFFFFFFFull) {
        QEL_LOG_ERROR("RenderingScene", "The scene needs %llu vertices and %llu meshlet indices; 32-bit indices "
                      "reach %u.", static_cast<unsigned long long>(vertices),
                      static_cast<unsigned long long>(meshletWords), 0xFFFFFFFFu);
        return false;
    }
    // Without a device only the 32-bit limit applies.
    if (!mDevice) return true;
    const DeviceLimits limits = backend::get_device_limits(mDevice);
    // "Vertices" (48 bytes each) and "Meshlets" are bound whole as storage buffers.
    const uint64_t vertexBytes = sizeof(MeshVertex) * vertices, wordBytes = 4 * meshletWords;
    if (vertexBytes > limits.maxStorageBufferBytes || wordBytes > limits.maxStorageBufferBytes) {
        QEL_LOG_ERROR("RenderingScene", "The scene needs %llu bytes of vertices and %llu of meshlet indices; the "
                      "device binds at most %llu.", static_cast<unsigned long long>(vertexBytes),
                      static_cast<unsigned long long>(wordBytes),
                      static_cast<unsigned long long>(limits.maxStorageBufferBytes));
        return false;
    }
    return true;
}

// Checks the whole scene's record arrays against the device's buffer limits once all of them are
// known; a scene with no device or no instances passes. Example: 3,000,000 instances with any
// dynamic mesh need 6,144,000,000 bytes of scratch, past 32 bits, so the scene is refused.
bool RenderingScene::records_fit() const {
    if (!mDevice || mInstances.size() == 0) return true;
    const DeviceLimits limits = backend::get_device_limits(mDevice);
    const uint64_t n = mVertices.size(), w = mMeshletWords.size(), i = mInstances.size(), e = mEntities.size(),
                   m = mMaterials.size();
    // The staging buffer holds every array at once; the deformation scratch
    // of dynamic meshes takes 2048 bytes per instance.
    const uint64_t staging = 80 * n + 4 * w + 20 * i + 176 * e + 64 * m;
    bool dynamic = mDynamicMeshes.size() != 0;
    const uint64_t deformation = dynamic ? 2048 * i : 0;
    // Only the larger of the entity and instance arrays is tested against the storage limit, since
    // the smaller one then fits too.
    const uint64_t bound = 176 * e > 20 * i ? 176 * e : 20 * i;
    if (staging > limits.maxBufferBytes || bound > limits.maxStorageBufferBytes ||
        deformation > limits.maxStorageBufferBytes || deformation > 0xFFFFFFFFull) {
        QEL_LOG_ERROR("RenderingScene", "The scene's %llu instances and %llu entities need buffers larger than the "
                      "device holds.", static_cast<unsigned long long>(i), static_cast<unsigned long long>(e));
        return false;
    }
    return true;
}

// Builds one bottom-level structure per shared mesh and one per dynamic entity, plus a top level
// with a slot per entity, then records the build, submits it and waits on queue. The steps run in
// a fixed order: create the structures, fill the top-level slots, upload the records, submit and
// finish the build, and only then read the instance records back. Returns false at the first
// failure.
bool RenderingScene::allocate_rtas(CommandQueue* queue, CommandBuffer* cmd) {
    // A structure that could not be made leaves geometry that rays never meet:
    // the scene is refused rather than traced without it.
    bool made = true;
    for (auto it = mMeshTable.begin(); it != mMeshTable.end(); ++it) {
        SceneMesh& mesh = it->value;
        // A mesh without meshlets gets no structure and is not counted as a failure; neither is a
        // mesh with no vertices.
        mesh.blasIndex = mesh.meshletCount == 0
                             ? SceneRTAS::kNoStructure
                             : mRtas.create_blas(mVertexBuffer, mesh.firstVertexBlock * kVertexBlockSize,
                                                 mesh.vertexCount, mMeshletBuffer, mesh.meshletCount * 64,
                                                 mesh.firstMeshlet * 768);
        made = made && (mesh.meshletCount == 0 || mesh.vertexCount == 0 || mesh.blasIndex != SceneRTAS::kNoStructure);
    }
    // The top level is made after the shared meshes' structures, with one slot per entity.
    const uint32_t top = mRtas.create_tlas(mEntities.size());
    if (top == SceneRTAS::kNoStructure || !made) {
        QEL_LOG_ERROR("RenderingScene", "The acceleration structures of %u entities could not be made.",
                      mEntities.size());
        return false;
    }
    if (top != 0) QEL_ASSERT_MSG("RenderingScene: Already allocated TLAS, shouldn't happen.");
    for (uint32_t j = 0; j < mEntities.size(); ++j) {
        const GpuEntity& entity = mEntities[j];
        uint32_t blas = SceneRTAS::kNoStructure;
        // Dynamic meshes are not in the mesh table, so each gets its own structure here. It is
        // sized by the vertex count in mesh[0] and starts at its first instance's meshlet.
        if (entity.dynamic & 1u) {
            if (entity.meshletCount != 0 && entity.meshletCount != 0xFFFFFFFFu) {
                blas = mRtas.create_blas(mVertexBuffer, entity.firstVertexBlock * kVertexBlockSize, entity.mesh[0],
                                         mMeshletBuffer, entity.meshletCount * 64,
                                         mInstances[entity.firstInstance].meshletIndex * 768);
                // A dynamic entity with zero vertices may end up without a structure; its slot is
                // then set to kNoStructure.
                if (blas == SceneRTAS::kNoStructure && entity.mesh[0] != 0) {
                    QEL_LOG_ERROR("RenderingScene", "The acceleration structure of dynamic entity %u could not be "
                                  "made.", j);
                    return false;
                }
                if (blas != SceneRTAS::kNoStructure) {
                    // A structure left out of the rebuilds would keep the first frame's triangles.
                    if (!mRtas.set_blas_dynamic(blas)) {
                        QEL_LOG_ERROR("RenderingScene", "Out of memory: dynamic entity %u could not be listed for "
                                      "its acceleration structure's rebuilds.", j);
                        return false;
                    }
                    mHasDynamicGeometry = true;
                }
            }
        } else {
            // Joins the two halves written by add_entity back into the 64-bit reference; a mesh
            // not found leaves the slot without a structure.
            const AssetRef ref = static_cast<AssetRef>(entity.mesh[0]) | (static_cast<AssetRef>(entity.mesh[1]) << 32);
            if (const SceneMesh* mesh = find_mesh(ref)) blas = mesh->blasIndex;
        }
        // An entity counts as opaque for rays only when none of its meshlet instances carries the
        // clipped or transparent flag.
        bool opaque = true;
        for (uint32_t k = 0; k < entity.meshletCount && entity.meshletCount != 0xFFFFFFFFu; ++k)
            if (mInstances[entity.firstInstance + k].flags & (kGpuInstanceClipped | kGpuInstanceTransparent))
                opaque = false;
        mRtas.set_instance_blas(top, j, blas, opaque);
        mRtas.set_instance_transform(top, j, entity.world);
    }
    // A top level built from records never written would be traced as garbage.
    if (!mRtas.upload_instances(top)) return false;
    // The build is recorded on cmd from a reset state and run to completion before this returns,
    // so the structures are built when it does.
    backend::reset_command_buffer(cmd);
    mRtas.build(cmd, kRtasBuildAll | kRtasBuildTop);
    backend::close_command_buffer(cmd);
    if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue)) {
        // Structures never built would be traced as empty.
        QEL_LOG_ERROR("RenderingScene", "The build of the acceleration structures did not run on the device.");
        return false;
    }
    // Runs only after the build has finished on the device.
    if (!mRtas.capture_instance_records(queue, cmd)) {
        QEL_LOG_ERROR("RenderingScene", "The top level's instance records could not be read back.");
        return false;
    }
    return true;
}

// Records the per-frame update into cmd without submitting it: the instance moves first, then a
// rebuild of the dynamic bottom levels and the top level. mRecordUploads counts the calls whose
// moves were copied, even when writing the rest failed.
bool RenderingScene::update_rtas(CommandBuffer* cmd) {
    // Moves nobody uploaded with the entities still reach this build; moves
    // that could not be written keep the top level from being built without them.
    bool copied = false;
    const bool written = mRtas.record_moved_instances(cmd, &copied);
    if (copied) ++mRecordUploads;
    if (!written) return false;
    mRtas.build(cmd, kRtasBuildDynamic | kRtasBuildTop);
    return true;
}

}  // namespace qel
