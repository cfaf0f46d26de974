/*
 * Keeps the CPU records of a scene's GPU copy and the device objects that hold them. init sets the
 * device, creates the compute pipelines and the sub-managers, and registers the default sampler as
 * bindless sampler 0. build gathers lights, cameras, splats and the light field, then one entity
 * record per mesh instance. update re-reads poses and materials and marks only changed index
 * ranges for upload. clear_cpu drops the records, release_gpu drops the buffers, and shutdown also
 * frees the pipelines and the sampler.
 */
#include "render/scene/rendering_scene.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/math/matrix.h"
#include "core/math/transform.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "render/scene/gpu_material.h"
#include "render/scene/scene_instance.h"
#include "render/transient_pool.h"

namespace qel {
namespace {

// Nulling after destroying lets release_gpu run more than once, for example from shutdown's clear
// and again from the destructor, without freeing a buffer twice.
void destroy(GraphicsBuffer*& buffer) {
    if (buffer) backend::destroy_graphics_buffer(buffer);
    buffer = nullptr;
}

}  // namespace

void fill_entity_transform(GpuEntity& record, const MeshInstanceEntity& entity) {
    record.world = float4x4_from_trs(entity.position, entity.rotation, entity.scale);
    // The inverse is taken from the composed matrix, so it always matches `world` exactly as
    // stored.
    record.worldInverse = float4x4_inverse(record.world);
    record.scale = entity.scale;
}

GpuEntity make_gpu_entity() {
    GpuEntity record{};
    // All-ones marks a range that is not yet assigned. build_connectivity skips entities whose
    // meshletCount is still 0xFFFFFFFF.
    record.meshletCount = record.firstInstance = record.vertexBlockCount = record.firstVertexBlock = 0xFFFFFFFFu;
    return record;
}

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

// After shutdown, both calls find only null pointers, so the destructor frees nothing a second
// time.
RenderingScene::~RenderingScene() {
    release_gpu();
    destroy_pipelines();
}

// mDevice and mLibrary must be set before create_pipelines, which reads both.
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
    // The default sampler is expected to be bindless slot 0. Any other slot means samplers were
    // added before init.
    if (mTextures.add_sampler(mDefaultSampler) != 0)
        QEL_ASSERT_MSG("RenderingScene: A sampler was already present in the bindless list.");
}

void RenderingScene::create_pipelines() {
    if (!mLibrary) return;
    // Order matters: slots 0 to 3 hold programs 16 to 19, used by update_geometry, and slots 4 and
    // 5 hold programs 14 and 15, used by build_connectivity. A missing shader leaves its slot
    // null, and those methods then return without recording.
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

void RenderingScene::reload_pipelines() {
    destroy_pipelines();
    create_pipelines();
}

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

void RenderingScene::clear_cpu() {
    // Dropping every instance and entity changes what views sort and list, so the counter moves
    // and views rebuild their draw lists.
    ++mDrawInputs;
    mMeshTable.clear();
    mMaterialTable.clear();
    mEntityTable.clear();
    mDynamicMeshes.clear();
    mTextures.clear();
    mLights.clear();
    mCameras.clear_records();
    mHasDynamicGeometry = false;
    mVertices.clear();
    mMeshletWords.clear();
    mInstances.clear();
    mEntities.clear();
    mMaterials.clear();
    mPoses.clear();
    // The dirty ranges index records that no longer exist, so they are emptied with them.
    mDirtyEntities.reset();
    mDirtyMaterials.reset();
    mDirtyInstances.reset();
}

void RenderingScene::release_gpu() {
    destroy(mVertexBuffer);
    destroy(mMeshletBuffer);
    destroy(mConnectivityBuffer);
    destroy(mInstanceBuffer);
    destroy(mEntityBuffer);
    destroy(mMaterialBuffer);
    destroy(mFaceCounterBuffer);
    destroy(mConnectivityFaces);
    destroy(mConnectivityReadback);
    // With no readback buffer and zero corners, connectivity_wanted answers false until a new
    // scene is uploaded.
    mDynamicCorners = 0;
    mConnectivityStale = false;
    mTextures.release();
    mLights.release();
    mCameras.destroy_buffers();
    mSplats.release();
    mRtas.release();
    mLightField.release();
    destroy(mUploadBuffer);
}

const SceneMesh* RenderingScene::find_mesh(AssetRef mesh) const {
    auto it = mMeshTable.find(mesh);
    return it == mMeshTable.end() ? nullptr : &it->value;
}

// Steps run in order: environment map check, lights and cameras, splats, light field, entity
// records, texture memory, then the size limits. The first failure returns false and leaves a
// partial scene, which is to be cleared.
bool RenderingScene::build(const SceneInstance& scene) {
    if (mEntities.size() != 0) QEL_ASSERT_MSG(kSceneRebuiltMessage);
    // A sky that failed only because the device ran out of memory would be
    // drawn black: the scene is refused instead, and a later load tries again.
    if (AssetDB* db = Singleton<AssetDB>::get())
        for (const EnvMapEntity* map : scene.environmentMaps) {
            // Texture 0 is treated as "no texture" and is not looked up.
            const AssetRecord* record = map->asset.texture != 0 ? db->find_record(map->asset.texture) : nullptr;
            if (record && record->status == EAssetStatus::Failed && record->result == EAssetResult::OutOfMemory) {
                QEL_LOG_ERROR("RenderingScene", "The device could not make an environment map's resources.");
                return false;
            }
        }
    if (!mLights.build(scene, mTextures) || !mCameras.update_from_scene(scene, mTextures)) return false;
    if (!mSplats.gather(scene)) return false;
    if (!mLightField.gather(scene)) return false;
    // Records for every mesh instance are appended up front and given the all-ones ranges before
    // add_entity runs. `first` is 0 on a cleared scene.
    const uint32_t first = mEntities.size();
    if (!mEntities.resize(first + scene.meshInstances.size())) {
        QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for the records of %u entities.",
                      first + scene.meshInstances.size());
        return false;
    }
    for (uint32_t i = first; i < mEntities.size(); ++i) mEntities[i] = make_gpu_entity();
    for (const MeshInstanceEntity* entity : scene.meshInstances)
        if (add_entity(*entity) == kNoEntityIndex) return false;
    // Textures or samplers left out for want of memory would be drawn as none.
    if (mTextures.out_of_memory()) return false;
    // The limits are checked last, once every entity has added its geometry.
    return records_fit();
}

bool RenderingScene::update(const SceneInstance& scene, bool transformsChanged) {
    // Lights and cameras are read first, so when either fails, no entity or material has been
    // touched yet.
    if (!mLights.build(scene, mTextures) || !mCameras.update_from_scene(scene, mTextures)) return false;
    AssetDB* db = Singleton<AssetDB>::get();
    for (uint32_t i = 0; i < scene.meshInstances.size(); ++i) {
        const MeshInstanceEntity& entity = *scene.meshInstances[i];
        if (transformsChanged) {
            // Entities are found by address, so the scene passed here must hold the same entity
            // objects that build saw.
            auto found = mEntityTable.find(&entity);
            if (found == mEntityTable.end()) {
                QEL_ASSERT_MSG("Rendering scene: Adding new mesh instance entity not supported in update");
                continue;
            }
            const uint32_t index = found->value;
            const EntityPose pose{entity.position, entity.rotation, entity.scale};
            // Poses are compared byte for byte, so 0.0 and -0.0 count as a change, while an
            // unchanged NaN does not.
            if (std::memcmp(&pose, &mPoses[index], sizeof(pose)) != 0) {
                mPoses[index] = pose;
                GpuEntity& record = mEntities[index];
                fill_entity_transform(record, entity);
                // The range spans the lowest to the highest changed index. If entities 3 and 7
                // moved, records 3 to 7 are all uploaded.
                mDirtyEntities.add(index);
                if (mRtas.tlas_count() > 0) mRtas.move_instance(0, index, record.world);
            }
        }
        if (entity.mesh != 0) {
            // Materials of a mesh that is not Ready are skipped this time and read again on a
            // later update.
            const AssetRecord* record = db ? db->find_record(entity.mesh) : nullptr;
            const MeshAsset* mesh = record && record->status == EAssetStatus::Ready
                                        ? static_cast<const MeshAsset*>(record->params.data)
                                        : nullptr;
            if (mesh)
                for (AssetRef handle : mesh->materials) update_materials(handle, entity.materialOverride);
        } else if (entity.materialOverride != 0) {
            // An override with no mesh is updated as a material on its own, with no override
            // applied.
            update_materials(entity.materialOverride, 0);
        }
    }
    return true;
}

}  // namespace qel
