/*
 * Builds and keeps the GPU-side copy of a scene's mesh instances: vertices, meshlet index words,
 * per-meshlet instances, per-entity transforms and materials, plus lights, cameras, textures,
 * splats, light field and ray-tracing structures held in member subsystems. The expected order is
 * init, then build, which fills the CPU arrays through add_entity, add_mesh, add_dynamic_mesh and
 * add_material, then upload, which stages every array into GPU buffers and builds acceleration
 * structures and connectivity. Per frame, update refreshes poses and materials and marks dirty
 * ranges that upload_entities and upload_lights_and_materials copy, while update_geometry and
 * update_rtas redo deforming geometry. clear_cpu and release_gpu drop the two halves separately.
 */
#include "render/rendering_scene.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/math/matrix.h"
#include "core/math/transform.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "render/gpu_material.h"
#include "render/scene_instance.h"
#include "render/transient_pool.h"

namespace qel {
namespace {

// Reported when build finds entities already present or upload finds the vertex buffer already
// made; both methods go on after the message.
constexpr const char* kRebuilt = "RenderingScene::build: The rendering scene was rebuild with pre-existing data.";

// Stores the world matrix together with its inverse so shaders need not invert it; scale is also
// kept apart from the matrix.
void fill_transform(GpuEntity& record, const MeshInstanceEntity& entity) {
    record.world = float4x4_from_trs(entity.position, entity.rotation, entity.scale);
    record.worldInverse = float4x4_inverse(record.world);
    record.scale = entity.scale;
}

// Takes the pointer by reference and nulls it, so a second release_gpu, for example from the
// destructor after clear, finds nothing left to free.
void destroy(GraphicsBuffer*& buffer) {
    if (buffer) backend::destroy_graphics_buffer(buffer);
    buffer = nullptr;
}

}  // namespace

// Sets the four range fields to all ones as an unset marker; allocate_rtas tests meshletCount
// against this value before making a dynamic BLAS, so build pre-fills every new slot with it.
GpuEntity make_gpu_entity() {
    GpuEntity record{};
    record.meshletCount = record.firstInstance = record.vertexBlockCount = record.firstVertexBlock = 0xFFFFFFFFu;
    return record;
}

// Every container draws from the same allocator; no GPU object exists until init.
RenderingScene::RenderingScene(Allocator* allocator)
    : mAllocator(allocator),
      mLights(allocator),
      mSplats(allocator),
      mCameras(allocator),
      mTextures(allocator),
      mRtas(allocator),
      mLightField(allocator),
      mMeshTable(allocator),
      mMaterialTable(allocator),
      mEntityTable(allocator),
      mDynamicMeshes(allocator),
      mVertices(allocator),
      mMeshletWords(allocator),
      mInstances(allocator),
      mEntities(allocator),
      mMaterials(allocator),
      mPoses(allocator) {}

// Frees GPU buffers and compute pipelines only; the default sampler asset is returned by shutdown,
// not here.
RenderingScene::~RenderingScene() {
    release_gpu();
    destroy_pipelines();
}

// Pipelines come first, then the subsystems receive the device. The default sampler must be the
// first entry in the bindless sampler list so that slot 0 means the default; any other slot is
// reported.
void RenderingScene::init(VulkanDevice* device, const ShaderLibrary* library) {
    mDevice = device;
    mLibrary = library;
    create_pipelines();
    mLights.init(device);
    mCameras.init(device);
    mTextures.init(device);
    mRtas.init(device);
    mSplats.init(device);
    mLightField.init(device);
    if (AssetDB* db = Singleton<AssetDB>::get())
        mDefaultSampler = db->acquire("default_sampler", EAssetType::Sampler, kNoAssetVariant, AssetParams{}, 0, true);
    if (mTextures.add_sampler(mDefaultSampler) != 0)
        QEL_ASSERT_MSG("RenderingScene: A sampler was already present in the bindless list.");
}

void RenderingScene::create_pipelines() {
    if (!mLibrary) return;
    // Slots 0 to 3 are run by update_geometry (reset, schedule, faces, vertices) and slots 4 and 5
    // by build_connectivity (clear, build); a missing program leaves its slot null, which both of
    // those methods check before dispatching.
    const uint32_t programs[6] = {16, 17, 18, 19, 14, 15};
    for (uint32_t k = 0; k < 6; ++k) {
        const ShaderCode* code = mLibrary->get_shader(programs[k]);
        mPipelines[k] = code ? backend::create_compute_shader(mDevice, code) : nullptr;
    }
}

void RenderingScene::destroy_pipelines() {
    for (ComputeShader*& p : mPipelines) {
        if (p) backend::destroy_compute_shader(p);
        p = nullptr;
    }
}

// Picks up changed programs; the device and library stored by init are reused.
void RenderingScene::reload_pipelines() {
    destroy_pipelines();
    create_pipelines();
}

// Unlike the destructor, also returns the default sampler to the asset database and shuts the
// subsystems down, so init must run again before reuse.
void RenderingScene::shutdown() {
    clear();
    destroy_pipelines();
    if (mDefaultSampler != 0)
        if (AssetDB* db = Singleton<AssetDB>::get()) db->release(mDefaultSampler, true);
    mDefaultSampler = 0;
    mRtas.shutdown();
    mLights.shutdown();
    mCameras.clear();
    mSplats.release();
}

void RenderingScene::clear() {
    clear_cpu();
    release_gpu();
}

// Emptying the entity, mesh and material tables restarts indices at zero for the next build; dirty
// ranges are reset because no data remains to upload.
void RenderingScene::clear_cpu() {
    mMeshTable.clear();
    mMaterialTable.clear();
    mEntityTable.clear();
    mDynamicMeshes.resize(0);
    mTextures.clear();
    mLights.clear();
    mCameras.clear_records();
    mHasDynamicGeometry = false;
    mVertices.resize(0);
    mMeshletWords.resize(0);
    mInstances.resize(0);
    mEntities.resize(0);
    mMaterials.resize(0);
    mPoses.resize(0);
    mDirtyEntities.reset();
    mDirtyMaterials.reset();
}

// GPU buffers are freed while the CPU arrays stay, so a later upload can recreate them from the
// same data.
void RenderingScene::release_gpu() {
    destroy(mVertexBuffer);
    destroy(mMeshletBuffer);
    destroy(mConnectivityBuffer);
    destroy(mInstanceBuffer);
    destroy(mEntityBuffer);
    destroy(mMaterialBuffer);
    destroy(mFaceCounterBuffer);
    mTextures.release();
    mLights.release();
    mCameras.destroy_buffers();
    mSplats.release();
    mRtas.release();
    mLightField.release();
    destroy(mUploadBuffer);
}

// Returns nullptr for a mesh never placed by add_mesh; dynamic meshes are kept apart and are not
// in this table.
const SceneMesh* RenderingScene::find_mesh(AssetRef mesh) const {
    auto it = mMeshTable.find(mesh);
    return it == mMeshTable.end() ? nullptr : &it->value;
}

void RenderingScene::build(const SceneInstance& scene) {
    if (mEntities.size() != 0) QEL_ASSERT_MSG(kRebuilt);
    mLights.build(scene, mTextures);
    mCameras.update_from_scene(scene, mTextures);
    mSplats.gather(scene);
    mLightField.gather(scene);
    // With a fresh scene first is 0, so the entity table's indices 0 to count-1 line up with the
    // slots made here.
    const uint32_t first = mEntities.size();
    mEntities.resize(first + scene.meshInstances.size());
    for (uint32_t i = first; i < mEntities.size(); ++i) mEntities[i] = make_gpu_entity();
    for (const MeshInstanceEntity* entity : scene.meshInstances) add_entity(*entity);
}

// An entity already in the table keeps its index and its record is rewritten; a new one takes the
// next index. Each call appends one GpuInstance per meshlet, and firstInstance points at the first
// of those appended.
uint32_t RenderingScene::add_entity(const MeshInstanceEntity& entity) {
    auto found = mEntityTable.find(&entity);
    uint32_t index;
    if (found != mEntityTable.end()) {
        index = found->value;
    } else {
        index = mEntityTable.size();
        mEntityTable[&entity] = index;
    }
    // Slots grow on demand when add_entity is called outside build.
    if (index >= mEntities.size()) mEntities.resize(index + 1);
    if (index >= mPoses.size()) mPoses.resize(index + 1);
    mPoses[index] = EntityPose{entity.position, entity.rotation, entity.scale};
    mDirtyEntities.add(index);

    // Dynamic entities always get a mesh of their own; static ones share one entry per mesh asset.
    const SceneMesh& mesh = entity.isDynamic ? add_dynamic_mesh(entity) : add_mesh(entity.mesh);
    GpuEntity& record = mEntities[index];
    // For dynamic entities the mesh field holds vertex and triangle counts, with all triangles
    // active at first; for static ones it holds the 64-bit asset handle split into low and high
    // 32-bit words, which allocate_rtas joins back to find the shared BLAS.
    if (entity.isDynamic) {
        record.mesh[0] = entity.numVertices;
        record.mesh[1] = entity.numTriangles;
        record.activeTriangles = entity.numTriangles;
    } else {
        record.mesh[0] = static_cast<uint32_t>(entity.mesh);
        record.mesh[1] = static_cast<uint32_t>(entity.mesh >> 32);
    }
    record.dynamic = entity.isDynamic ? 1u : 0u;
    fill_transform(record, entity);
    record.firstVertexBlock = mesh.firstVertexBlock;
    record.vertexBlockCount = mesh.vertexBlockCount;
    // The instances of this entity are the next meshletCount entries pushed below.
    record.firstInstance = mInstances.size();
    record.meshletCount = mesh.meshletCount;

    // The mesh asset is looked up again only to map each meshlet's sub-mesh onto the asset's
    // material list.
    const MeshAsset* meshData = nullptr;
    if (!entity.isDynamic) {
        AssetDB* db = Singleton<AssetDB>::get();
        const AssetRecord* meshRecord = db ? db->find_record(entity.mesh) : nullptr;
        if (meshRecord && meshRecord->status == EAssetStatus::Ready)
            meshData = static_cast<const MeshAsset*>(meshRecord->params.data);
    }
    for (uint32_t k = 0; k < mesh.meshletCount; ++k) {
        uint32_t material;
        // A dynamic entity has no sub-meshes: its override is used as the material itself, with no
        // further override.
        if (entity.isDynamic) {
            material = add_material(entity.materialOverride, 0);
        } else {
            const uint32_t subMesh = mesh.subMeshOfMeshlet[k];
            // A sub-mesh beyond the asset's material list, or an unready asset, falls back to
            // handle 0, which resolve_material turns into the default material plus the override.
            const AssetRef handle =
                meshData && subMesh < meshData->materials.size() ? meshData->materials[subMesh] : 0;
            material = add_material(handle, entity.materialOverride);
        }
        // The flags are derived from the packed material, so add_material must have filled that
        // slot before the instance is built.
        GpuInstance instance = {index, mesh.firstMeshlet + k, material, gpu_instance_flags(mMaterials[material]), 0};
        mInstances.push_back(instance);
    }
    return index;
}

// Meshes are keyed by asset handle, so every static entity with the same handle shares one vertex
// range and one meshlet range. The entry is inserted before loading, so a failed load keeps its
// empty entry and later calls return it unchanged.
SceneMesh& RenderingScene::add_mesh(AssetRef ref) {
    auto found = mMeshTable.find(ref);
    if (found != mMeshTable.end()) return found->value;
    SceneMesh& mesh = mMeshTable[ref];
    mesh.mesh = ref;

    AssetDB* db = Singleton<AssetDB>::get();
    const AssetRecord* record = db ? db->find_record(ref) : &kNotFoundAssetRecord;
    const MeshAsset* data =
        record->status == EAssetStatus::Ready ? static_cast<const MeshAsset*>(record->params.data) : nullptr;
    if (!data) {
        // Placed as an empty range: its instances draw nothing.
        QEL_ASSERT_MSG("Rendering Scene: Failed to fetch mesh.");
        // Both starts point at the current ends of the arrays, so the offsets stay valid even with
        // no content behind them.
        mesh.vertexCount = 0;
        mesh.firstVertexBlock = mVertices.size() >> 7;
        mesh.firstMeshlet = mMeshletWords.size() / kMeshletWordCount;
        return mesh;
    }
    // Vertices are stored in blocks of 128, padded at the end: 300 vertices give vertexBlockCount
    // (300+127)>>7 = 3, and the array grows by (300+127)&~127 = 384 entries. Since every range
    // starts on a block boundary, d>>7 is exact.
    const uint32_t d = mVertices.size();
    const uint32_t n = data->vertices.size();
    mesh.vertexCount = n;
    mesh.vertexBlockCount = (n + 127) >> 7;
    mesh.firstVertexBlock = d >> 7;
    mVertices.resize(d + ((n + 127) & ~127u));
    if (n) std::memcpy(static_cast<void*>(mVertices.data() + d), data->vertices.data(), n * sizeof(MeshVertex));

    mesh.firstMeshlet = mMeshletWords.size() / kMeshletWordCount;
    // offset walks the mesh's index list by three per triangle for every sub-mesh, placed or
    // skipped, so later sub-meshes still read their own indices.
    uint32_t offset = 0;
    for (uint32_t j = 0; j < data->subMeshes.size(); ++j) {
        const uint32_t t = data->subMeshes[j].triangleCount;
        const uint32_t start = offset;
        offset += t * 3;
        // Only whole meshlets are placed: a sub-mesh that is not packed, or
        // whose indices run past the mesh's, is left out.
        if (t % kMeshletTriangleCount != 0) {
            QEL_ASSERT_MSG("Rendering scene: Meshlet packing expected.");
            continue;
        }
        // Widened to 64 bits so start plus the index count cannot wrap before the bound check.
        if (static_cast<uint64_t>(start) + t * 3ull > data->indices.size()) {
            QEL_ASSERT_MSG("Rendering scene: Meshlet packing expected.");
            continue;
        }
        const uint32_t words = mMeshletWords.size();
        mMeshletWords.resize(words + t * 3);
        // Adding d rebases each index from mesh-local to the shared vertex array, so meshlet words
        // address mVertices directly.
        for (uint32_t w = 0; w < t * 3; ++w) mMeshletWords[words + w] = data->indices[start + w] + d;
        // subMeshOfMeshlet gets one entry per meshlet, which add_entity indexes by meshlet number
        // to pick that meshlet's material.
        for (uint32_t m = 0; m < t / kMeshletTriangleCount; ++m) mesh.subMeshOfMeshlet.push_back(j);
        mesh.meshletCount += t / kMeshletTriangleCount;
    }
    return mesh;
}

// Each call reserves space without filling it: vertex blocks padded as in add_mesh, and meshlet
// words for groups of 64 triangles, e.g. 130 triangles give (130+63)>>6 = 3 meshlets. Every
// meshlet maps to sub-mesh 0.
SceneMesh& RenderingScene::add_dynamic_mesh(const MeshInstanceEntity& entity) {
    SceneMesh& mesh = mDynamicMeshes.emplace_back();
    const uint32_t d = mVertices.size();
    const uint32_t n = entity.numVertices;
    mesh.vertexCount = n;
    mesh.vertexBlockCount = (n + 127) >> 7;
    mesh.firstVertexBlock = d >> 7;
    mVertices.resize(d + ((n + 127) & ~127u));
    mesh.meshletCount = (entity.numTriangles + 63) >> 6;
    mesh.firstMeshlet = mMeshletWords.size() / kMeshletWordCount;
    mMeshletWords.resize(mMeshletWords.size() + mesh.meshletCount * kMeshletWordCount);
    for (uint32_t m = 0; m < mesh.meshletCount; ++m) mesh.subMeshOfMeshlet.push_back(0);
    return mesh;
}

// A missing or unready material is reported and the default kept; an override's data is then
// merged onto whatever was resolved. A result without a sampler gets the default sampler acquired
// in init.
MaterialAsset RenderingScene::resolve_material(AssetRef material, AssetRef override) const {
    MaterialAsset value;  // the default material stands in for a missing one
    AssetDB* db = Singleton<AssetDB>::get();
    if (material != 0 && db) {
        const AssetRecord* record = db->find_record(material);
        if (record->status == EAssetStatus::Ready && record->params.data)
            value = *static_cast<const MaterialAsset*>(record->params.data);
        else
            QEL_ASSERT_MSG("Rendering Scene: Failed to fetch material.");
    }
    if (override != 0 && db) {
        const AssetParams* data = db->try_get_data(override);
        if (data->data)
            apply_material_override(value, *static_cast<const MaterialAsset*>(data->data));
        else
            QEL_ASSERT_MSG("Rendering Scene: Failed to query material override");
    }
    if (value.sampler == 0) value.sampler = mDefaultSampler;
    return value;
}

// The pair (material, override) hashed together is the key, so entities sharing both share one GPU
// material. Its textures and sampler are added to the bindless list, their slots packed into the
// record, and the record is marked dirty for upload.
uint32_t RenderingScene::add_material(AssetRef material, AssetRef override) {
    const uint64_t key = hash_combine(material, override);
    auto found = mMaterialTable.find(key);
    if (found != mMaterialTable.end()) return found->value;
    const uint32_t index = mMaterialTable.size();
    mMaterialTable[key] = index;
    const MaterialAsset value = resolve_material(material, override);
    MaterialSlots slots;
    slots.albedoTexture = mTextures.add_texture(value.albedoTexture);
    slots.normalTexture = mTextures.add_texture(value.normalTexture);
    slots.armTexture = mTextures.add_texture(value.armTexture);
    slots.emissionTexture = mTextures.add_texture(value.emissionTexture);
    slots.sampler = mTextures.add_sampler(value.sampler);
    GpuMaterial record{};
    pack_gpu_material(value, slots, record);
    if (index >= mMaterials.size()) mMaterials.resize(index + 1);
    mMaterials[index] = record;
    mDirtyMaterials.add(index);
    return index;
}

// Does nothing for a pair never added by add_material. Only the sampler is resolved to a new slot;
// the byte compare skips the dirty mark when packing yields an identical record.
void RenderingScene::update_materials(AssetRef material, AssetRef override) {
    auto found = mMaterialTable.find(hash_combine(material, override));
    if (found == mMaterialTable.end()) return;
    const MaterialAsset value = resolve_material(material, override);
    GpuMaterial& record = mMaterials[found->value];
    GpuMaterial updated = record;
    MaterialSlots slots;  // the texture slots keep their values
    slots.albedoTexture = record.albedoTexture;
    slots.armTexture = record.armTexture;
    slots.normalTexture = record.normalTexture;
    slots.emissionTexture = record.emissionTexture;
    slots.sampler = mTextures.add_sampler(value.sampler);
    pack_gpu_material(value, slots, updated);
    if (std::memcmp(&updated, &record, sizeof(record)) == 0) return;
    record = updated;
    mDirtyMaterials.add(found->value);
}

// Only entities present since build are refreshed, and poses are compared only when
// transformsChanged is set. A changed pose rewrites the matrices, marks the entity dirty and, once
// a TLAS exists, updates that entity's instance in TLAS 0. Materials of every entity are
// re-resolved on each call.
void RenderingScene::update(const SceneInstance& scene, bool transformsChanged) {
    mLights.build(scene, mTextures);
    mCameras.update_from_scene(scene, mTextures);
    AssetDB* db = Singleton<AssetDB>::get();
    bool moved = false;
    for (uint32_t i = 0; i < scene.meshInstances.size(); ++i) {
        const MeshInstanceEntity& entity = *scene.meshInstances[i];
        if (transformsChanged) {
            auto found = mEntityTable.find(&entity);
            if (found == mEntityTable.end()) {
                QEL_ASSERT_MSG("Rendering scene: Adding new mesh instance entity not supported in update");
                continue;
            }
            const uint32_t index = found->value;
            const EntityPose pose{entity.position, entity.rotation, entity.scale};
            // Compared byte-wise, so a value flipping between 0.0 and -0.0 also counts as a
            // change.
            if (std::memcmp(&pose, &mPoses[index], sizeof(pose)) != 0) {
                mPoses[index] = pose;
                GpuEntity& record = mEntities[index];
                fill_transform(record, entity);
                mDirtyEntities.add(index);
                if (mRtas.tlas_count() > 0) mRtas.set_instance_transform(0, index, record.world);
                moved = true;
            }
        }
        // For a mesh, each material in the asset's list is refreshed with the entity's override;
        // an entity without a mesh but with an override refreshes the key (override, 0), the one
        // add_entity uses for dynamic entities.
        if (entity.mesh != 0) {
            const AssetRecord* record = db ? db->find_record(entity.mesh) : nullptr;
            const MeshAsset* mesh = record && record->status == EAssetStatus::Ready
                                        ? static_cast<const MeshAsset*>(record->params.data)
                                        : nullptr;
            if (mesh)
                for (AssetRef handle : mesh->materials) update_materials(handle, entity.materialOverride);
        } else if (entity.materialOverride != 0) {
            update_materials(entity.materialOverride, 0);
        }
    }
    // The TLAS instance list is uploaded once after the loop, and only if some pose moved.
    if (moved && mRtas.tlas_count() > 0) mRtas.upload_instances(0);
}

// The subsystems are uploaded and waited on first. The scene arrays follow only when at least one
// instance exists: every array is staged into one upload buffer and copied into its own GPU buffer
// in one submission, the CPU waits, then acceleration structures and connectivity are built from
// the new buffers. Textures load last in either case.
void RenderingScene::upload(CommandQueue* queue, CommandBuffer* cmd) {
    if (mVertexBuffer) QEL_ASSERT_MSG(kRebuilt);
    backend::reset_command_buffer(cmd);
    mLights.upload(cmd);
    mCameras.upload(cmd);
    mSplats.upload(cmd);
    mLightField.upload(cmd);
    backend::close_command_buffer(cmd);
    backend::submit_command_buffer(queue, cmd);
    backend::wait_command_queue(queue);

    if (mInstances.size() != 0) {
        const uint64_t n = mVertices.size(), w = mMeshletWords.size(), i = mInstances.size(),
                       e = mEntities.size(), m = mMaterials.size();
        const EGraphicsBufferType gpu = EGraphicsBufferType::GPU;
        const EGraphicsBufferFlags none = EGraphicsBufferFlags::None;
        mUploadBuffer = backend::create_graphics_buffer(mDevice, 80 * n + 4 * w + 20 * i + 176 * e + 64 * m, 4,
                                                        EGraphicsBufferType::Upload, none, "Upload Buffer");
        mVertexBuffer = backend::create_graphics_buffer(mDevice, 48 * n, 48, gpu,
                                                        EGraphicsBufferFlags::Vertex | EGraphicsBufferFlags::ASInput,
                                                        "Vertices");
        mMeshletBuffer = backend::create_graphics_buffer(mDevice, 4 * w, 4, gpu,
                                                         EGraphicsBufferFlags::Index | EGraphicsBufferFlags::ASInput,
                                                         "Meshlets");
        mConnectivityBuffer = backend::create_graphics_buffer(mDevice, 32 * n, 32, gpu, none, "Connectivity");
        mInstanceBuffer = backend::create_graphics_buffer(mDevice, 20 * i, 20, gpu, none, "Instances");
        mEntityBuffer = backend::create_graphics_buffer(mDevice, 176 * e, 176, gpu, none, "Entities");
        mMaterialBuffer = backend::create_graphics_buffer(mDevice, 64 * m, 64, gpu, none, "Materials");
        mFaceCounterBuffer = backend::create_graphics_buffer(mDevice, 4 * n, 4, gpu, none, nullptr);

        // Sections follow the order vertices, meshlet words, instances, entities, materials; e.g.
        // with n=256 and w=1536 the instances start at 48*256+4*1536 = 18432 bytes.
        const uint64_t offsets[5] = {0, 48 * n, 48 * n + 4 * w, 48 * n + 4 * w + 20 * i,
                                     48 * n + 4 * w + 20 * i + 176 * e};
        backend::set_buffer_data(mUploadBuffer, mVertices.data(), 48 * n, offsets[0]);
        backend::set_buffer_data(mUploadBuffer, mMeshletWords.data(), 4 * w, offsets[1]);
        backend::set_buffer_data(mUploadBuffer, mInstances.data(), 20 * i, offsets[2]);
        backend::set_buffer_data(mUploadBuffer, mEntities.data(), 176 * e, offsets[3]);
        backend::set_buffer_data(mUploadBuffer, mMaterials.data(), 64 * m, offsets[4]);
        backend::reset_command_buffer(cmd);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[0], mVertexBuffer, 0, 48 * n);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[1], mMeshletBuffer, 0, 4 * w);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[2], mInstanceBuffer, 0, 20 * i);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[3], mEntityBuffer, 0, 176 * e);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[4], mMaterialBuffer, 0, 64 * m);
        backend::close_command_buffer(cmd);
        backend::submit_command_buffer(queue, cmd);
        backend::wait_command_queue(queue);
        // After the wait the GPU buffers equal the CPU arrays, so any pending dirty ranges are
        // dropped.
        mDirtyEntities.reset();
        mDirtyMaterials.reset();
        // Runs after the copy wait because BLAS builds read the vertex and meshlet buffers.
        allocate_rtas(queue, cmd);
        backend::reset_command_buffer(cmd);
        build_connectivity(cmd);
        backend::close_command_buffer(cmd);
        backend::submit_command_buffer(queue, cmd);
        backend::wait_command_queue(queue);
    }
    mTextures.load_all(queue, cmd);
}

// Each static mesh gets one BLAS, shared by every entity using that mesh; a mesh with no meshlets
// gets none. One TLAS is then made with a slot per entity in entity order, and its build is
// submitted and waited on.
void RenderingScene::allocate_rtas(CommandQueue* queue, CommandBuffer* cmd) {
    for (auto it = mMeshTable.begin(); it != mMeshTable.end(); ++it) {
        SceneMesh& mesh = it->value;
        mesh.blasIndex = mesh.meshletCount == 0
                             ? SceneRTAS::kNoStructure
                             : mRtas.create_blas(mVertexBuffer, mesh.firstVertexBlock * kVertexBlockSize,
                                                 mesh.vertexCount, mMeshletBuffer, mesh.meshletCount * 64,
                                                 mesh.firstMeshlet * 768);
    }
    // A nonzero return means a TLAS already existed; top still takes the last one.
    if (mRtas.create_tlas(mEntities.size()) != 0)
        QEL_ASSERT_MSG("RenderingScene: Already allocated TLAS, shouldn't happen.");
    const uint32_t top = mRtas.tlas_count() - 1;
    for (uint32_t j = 0; j < mEntities.size(); ++j) {
        const GpuEntity& entity = mEntities[j];
        uint32_t blas = SceneRTAS::kNoStructure;
        // A dynamic entity gets its own BLAS, flagged dynamic so update_rtas rebuilds it, with its
        // index range starting at the meshlet of the entity's first instance. An entity still
        // holding the unset marker or with no meshlets keeps kNoStructure.
        if (entity.dynamic & 1u) {
            if (entity.meshletCount != 0 && entity.meshletCount != 0xFFFFFFFFu) {
                blas = mRtas.create_blas(mVertexBuffer, entity.firstVertexBlock * kVertexBlockSize, entity.mesh[0],
                                         mMeshletBuffer, entity.meshletCount * 64,
                                         mInstances[entity.firstInstance].meshletIndex * 768);
                if (blas != SceneRTAS::kNoStructure) {
                    mRtas.set_blas_dynamic(blas);
                    mHasDynamicGeometry = true;
                }
            }
        } else {
            const AssetRef ref = static_cast<AssetRef>(entity.mesh[0]) | (static_cast<AssetRef>(entity.mesh[1]) << 32);
            if (const SceneMesh* mesh = find_mesh(ref)) blas = mesh->blasIndex;
        }
        mRtas.set_instance_blas(top, j, blas);
        mRtas.set_instance_transform(top, j, entity.world);
    }
    mRtas.upload_instances(top);
    backend::reset_command_buffer(cmd);
    mRtas.build(cmd, kRtasBuildAll | kRtasBuildTop);
    backend::close_command_buffer(cmd);
    backend::submit_command_buffer(queue, cmd);
    backend::wait_command_queue(queue);
}

// Lights upload on every call; materials only once upload has made the buffers and something is
// dirty. The span from first to end is copied in one piece: with first 3 and end 5, 64*2 = 128
// bytes go from byte 192. Commands are recorded into cmd, not submitted.
void RenderingScene::upload_lights_and_materials(CommandBuffer* cmd) {
    mLights.upload(cmd);
    if (mMaterials.size() == 0 || !mUploadBuffer || !mMaterialBuffer || mDirtyMaterials.empty()) return;
    const uint64_t at = 64ull * mDirtyMaterials.first;
    const uint64_t bytes = 64ull * (mDirtyMaterials.end - mDirtyMaterials.first);
    backend::set_buffer_data(mUploadBuffer, mMaterials.data() + mDirtyMaterials.first, bytes, at);
    backend::cmdb_copy_buffer(cmd, mUploadBuffer, at, mMaterialBuffer, at, bytes);
    mDirtyMaterials.reset();
}

// Same single-span copy for entities, staged past the first 64 bytes per material of the upload
// buffer and written at the entities' own offset in the entity buffer.
void RenderingScene::upload_entities(CommandBuffer* cmd) {
    if (mEntities.size() == 0 || !mUploadBuffer || !mEntityBuffer || mDirtyEntities.empty()) return;
    const uint64_t base = 64ull * mMaterials.size();
    const uint64_t at = 176ull * mDirtyEntities.first;
    const uint64_t bytes = 176ull * (mDirtyEntities.end - mDirtyEntities.first);
    backend::set_buffer_data(mUploadBuffer, mEntities.data() + mDirtyEntities.first, bytes, base + at);
    backend::cmdb_copy_buffer(cmd, mUploadBuffer, base + at, mEntityBuffer, at, bytes);
    mDirtyEntities.reset();
}

// Out-of-range indices are reported and ignored; static entities are ignored silently. The request
// is clamped to the entity's triangle count, so 1200 requested of 1000 gives 1000, and the entity
// is marked dirty for upload_entities.
void RenderingScene::set_active_triangles(uint32_t entityIndex, uint32_t requested) {
    if (entityIndex >= mEntities.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return;
    }
    GpuEntity& record = mEntities[entityIndex];
    if (!(record.dynamic & 1u)) return;
    const uint32_t triangles = record.mesh[1];
    record.activeTriangles = requested < triangles ? requested : triangles;
    mDirtyEntities.add(entityIndex);
}

// Rebuilds the dynamic BLASes and the top structure, recording into cmd.
void RenderingScene::update_rtas(CommandBuffer* cmd) { mRtas.build(cmd, kRtasBuildDynamic | kRtasBuildTop); }

// The clear pass dispatches one group per vertex block over all vertices; then each dynamic entity
// with meshlets gets one build dispatch of one group per meshlet, given its first instance as a
// constant. Barriers after every dispatch order the writes to the shared connectivity and face
// counter buffers.
void RenderingScene::build_connectivity(CommandBuffer* cmd) {
    const uint32_t n = mVertices.size();
    ComputeShader* clear = mPipelines[4];
    ComputeShader* build = mPipelines[5];
    if (n == 0 || !clear || !build || !mConnectivityBuffer) return;
    const float4 white(1.0f, 1.0f, 1.0f, 1.0f);
    backend::cmdb_begin_marker(cmd, "Build Connectivity", &white);
    backend::cmdb_set_compute_shader_buffer(cmd, clear, "_ConnectivityBufferRW", mConnectivityBuffer);
    backend::cmdb_set_compute_shader_buffer(cmd, clear, "_FaceCounterBufferRW", mFaceCounterBuffer);
    backend::cmdb_dispatch(cmd, clear, n / kVertexBlockSize, 1, 1, true);
    backend::cmdb_buffer_barrier(cmd, mFaceCounterBuffer);
    backend::cmdb_buffer_barrier(cmd, mConnectivityBuffer);
    for (auto it = mEntityTable.begin(); it != mEntityTable.end(); ++it) {
        const GpuEntity& entity = mEntities[it->value];
        if (!(entity.dynamic & 1u) || entity.meshletCount == 0) continue;
        uint32_t constants[16] = {entity.firstInstance};
        backend::cmdb_set_compute_shader_constants(cmd, build, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, build, "_FaceCounterBufferRW", mFaceCounterBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, build, "_MeshletBuffer", mMeshletBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, build, "_InstanceBuffer", mInstanceBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, build, "_ConnectivityBufferRW", mConnectivityBuffer);
        backend::cmdb_dispatch(cmd, build, entity.meshletCount, 1, 1, true);
        backend::cmdb_buffer_barrier(cmd, mConnectivityBuffer);
        backend::cmdb_buffer_barrier(cmd, mFaceCounterBuffer);
    }
    backend::cmdb_end_marker(cmd);
}

// Runs only when allocate_rtas found dynamic geometry and all six pipelines exist. Four passes
// share transient buffers: reset clears the indirect arguments, schedule scans every entity in
// groups of 32 (70 entities give (70+31)>>5 = 3 groups) and fills both schedules and the
// arguments, then faces reads its arguments at byte 12 and vertices at byte 0.
void RenderingScene::update_geometry(CommandBuffer* cmd, TransientPool& pool) {
    if (!mHasDynamicGeometry) return;
    for (ComputeShader* p : mPipelines)
        if (!p) return;
    const uint32_t n = mVertices.size(), i = mInstances.size(), e = mEntities.size();
    const uint32_t gpu = static_cast<uint32_t>(EGraphicsBufferType::GPU);
    TransientHandle vertexSchedule = pool.acquire_buffer((n / kVertexBlockSize) * 4, 4, 0, gpu);
    TransientHandle instanceSchedule = pool.acquire_buffer(4 * i, 4, 0, gpu);
    TransientHandle arguments =
        pool.acquire_buffer(24, 12, static_cast<uint32_t>(EGraphicsBufferFlags::Indirect), gpu);
    TransientHandle deformation = pool.acquire_buffer(2048 * i, 32, 0, gpu);
    // If any transient buffer is missing no pass runs, but all four handles are still released
    // below.
    if (vertexSchedule.valid() && instanceSchedule.valid() && arguments.valid() && deformation.valid()) {
        ComputeShader* reset = mPipelines[0];
        ComputeShader* schedule = mPipelines[1];
        ComputeShader* faces = mPipelines[2];
        ComputeShader* vertices = mPipelines[3];
        backend::cmdb_set_compute_shader_buffer(cmd, reset, "_IndirectArgsBufferRW", arguments.buffer());
        backend::cmdb_dispatch(cmd, reset, 1, 1, 1, true);
        backend::cmdb_buffer_barrier(cmd, arguments.buffer());

        uint32_t constants[16] = {e};
        backend::cmdb_set_compute_shader_constants(cmd, schedule, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_EntityBuffer", mEntityBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_IndirectArgsBufferRW", arguments.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_VertexScheduleBufferRW", vertexSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_InstanceScheduleBufferRW",
                                                instanceSchedule.buffer());
        backend::cmdb_dispatch(cmd, schedule, (e + 31) >> 5, 1, 1, true);
        backend::cmdb_buffer_barrier(cmd, arguments.buffer());
        backend::cmdb_buffer_barrier(cmd, vertexSchedule.buffer());
        backend::cmdb_buffer_barrier(cmd, instanceSchedule.buffer());

        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_ScheduleBuffer", instanceSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_InstanceBuffer", mInstanceBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_MeshletBuffer", mMeshletBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_VertexBuffer", mVertexBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_DeformationBufferRW", deformation.buffer());
        backend::cmdb_dispatch_indirect(cmd, faces, arguments.buffer(), 12, true);
        backend::cmdb_buffer_barrier(cmd, deformation.buffer());
        backend::cmdb_buffer_barrier(cmd, mVertexBuffer);  // read above, written below

        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_ScheduleBuffer", vertexSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_DeformationBuffer", deformation.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_ConnectivityBuffer", mConnectivityBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_VertexBufferRW", mVertexBuffer);
        backend::cmdb_dispatch_indirect(cmd, vertices, arguments.buffer(), 0, true);
        backend::cmdb_buffer_barrier(cmd, mVertexBuffer);
    }
    pool.release(deformation);
    pool.release(vertexSchedule);
    pool.release(instanceSchedule);
    pool.release(arguments);
}

}  // namespace qel
