/*
 * Stages the first sparse-grid light field of a scene for the GPU. gather finds that entity and
 * resolves its octree through the asset database by reference. It checks the node and voxel arrays
 * against the device limits, then makes one staging buffer that holds both arrays back to back,
 * plus a GPU buffer for each, and writes the staging. upload later records the copies out of that
 * staging buffer. octree() is looked up afresh in every method, so if the grid is unloaded between
 * calls, update_properties and upload do nothing. release drops only the buffers and byte counts;
 * gather resets the reference and the presence flag itself.
 */
#include "render/scene/scene_light_field.h"

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/transform.h"
#include "core/math/vector_math.h"
#include "gpu/graphics_api.h"
#include "processing/voxel_octree.h"
#include "render/scene/scene_instance.h"

namespace qel {
namespace {

// Destroys and nulls the buffer, so release can run again (for example from the destructor after
// an explicit release) without touching the same buffer twice.
void destroy(GraphicsBuffer*& b) {
    if (b) backend::destroy_graphics_buffer(b);
    b = nullptr;
}

}  // namespace

// Null when no grid is referenced, there is no database, or the record is not loaded or carries no
// data.
const VoxelOctree* SceneLightField::octree() const {
    AssetDB* db = mOctreeRef ? Singleton<AssetDB>::get() : nullptr;
    if (!db) return nullptr;
    const AssetRecord* record = db->find_record(mOctreeRef);
    if (!is_asset_loaded(record->status) || !record->params.data) return nullptr;
    return static_cast<const VoxelOctree*>(record->params.data);
}

// Everything is reset first, so every early return leaves the object not present and holding no
// buffers. Only the first SparseGrid entity in list order is used; later ones are ignored.
bool SceneLightField::gather(const SceneInstance& scene) {
    mOctreeRef = 0;
    mPresent = 0;
    release();
    const LightFieldEntity* entity = nullptr;
    for (const LightFieldEntity* e : scene.lightFields)
        if (e->asset.type == ELightFieldType::SparseGrid) {
            entity = e;
            break;
        }
    AssetDB* db = Singleton<AssetDB>::get();
    if (!entity || !db) return true;
    mOctreeRef = entity->asset.uri;
    const VoxelOctree* tree = octree();
    // A grid that did not load is treated as absent: its data is not there to read.
    if (!tree) {
        mOctreeRef = 0;
        return true;
    }
    // Both arrays are bound whole as storage buffers: past the device's reach
    // the trace would read out of bounds.
    const uint64_t nodeBytes = 8ull * tree->nodes.size();
    const uint64_t voxelBytes = 104ull * tree->voxels.size();
    const DeviceLimits limits = backend::get_device_limits(mDevice);
    if (nodeBytes > limits.maxStorageBufferBytes || voxelBytes > limits.maxStorageBufferBytes ||
        nodeBytes + voxelBytes > limits.maxBufferBytes) {
        QEL_LOG_ERROR("RenderingScene", "A light field of %llu nodes (%llu bytes) and %llu voxels (%llu bytes) does "
                      "not fit: the device binds at most %llu bytes; refused.",
                      static_cast<unsigned long long>(tree->nodes.size()), static_cast<unsigned long long>(nodeBytes),
                      static_cast<unsigned long long>(tree->voxels.size()),
                      static_cast<unsigned long long>(voxelBytes),
                      static_cast<unsigned long long>(limits.maxStorageBufferBytes));
        mOctreeRef = 0;
        return false;
    }
    // An empty array still gets room for one record (4 bytes for the staging, 8 or 104 for the GPU
    // buffers), so both GPU buffers exist whenever the field is present.
    mUpload = backend::create_graphics_buffer(mDevice, nodeBytes + voxelBytes > 0 ? nodeBytes + voxelBytes : 4, 4,
                                              EGraphicsBufferType::Upload, EGraphicsBufferFlags::None,
                                              "VLF Octree Upload");
    mNodes = backend::create_graphics_buffer(mDevice, nodeBytes > 0 ? nodeBytes : 8, 8, EGraphicsBufferType::GPU,
                                             EGraphicsBufferFlags::None, "VLF Octree Nodes GPU");
    mVoxels = backend::create_graphics_buffer(mDevice, voxelBytes > 0 ? voxelBytes : 104, 104,
                                              EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                              "VLF Voxel Data GPU");
    // If any of the three fails, the ones that were made are freed and the field stays absent.
    if (!mUpload || !mNodes || !mVoxels) {
        QEL_LOG_ERROR("RenderingScene", "The buffers of a light field of %llu bytes could not be made.",
                      static_cast<unsigned long long>(nodeBytes + voxelBytes));
        release();
        mOctreeRef = 0;
        return false;
    }
    // Nodes go at offset 0 and voxels at offset nodeBytes; upload copies from these same offsets.
    if ((nodeBytes && !backend::set_buffer_data(mUpload, tree->nodes.data(), nodeBytes, 0)) ||
        (voxelBytes && !backend::set_buffer_data(mUpload, tree->voxels.data(), voxelBytes, nodeBytes))) {
        QEL_LOG_ERROR("RenderingScene", "The staging of a light field of %llu bytes could not be written.",
                      static_cast<unsigned long long>(nodeBytes + voxelBytes));
        release();
        mOctreeRef = 0;
        return false;
    }
    // The byte counts are stored only once the staging is written, and upload copies exactly
    // these.
    mNodeBytes = nodeBytes;
    mVoxelBytes = voxelBytes;
    mPresent = 1;
    update_properties(*entity);
    return true;
}

// Rebuilds the whole block from defaults. When the octree is no longer loaded, the previous block
// is kept.
void SceneLightField::update_properties(const LightFieldEntity& entity) {
    const VoxelOctree* tree = octree();
    if (!tree) return;
    const LightFieldAsset& e = entity.asset;
    GpuVoxelLightFieldProperties& p = mProperties;
    p = GpuVoxelLightFieldProperties{};
    p.rootNode = 0;
    p.maxDepth = kOctreeMaxDepth;
    // Maps a code of 0..255 onto valueMin..valueMax as code * valueScale + valueOffset. With min 0
    // and max 51, the scale is 0.2 and code 255 gives 51.
    p.valueScale = (tree->valueMax - tree->valueMin) / 255.0f;
    p.valueOffset = tree->valueMin;
    p.rootSize = tree->rootSize;
    p.gridParameter = tree->gridParameter;
    p.tint = e.tint;
    // The root cube is centred on the grid's centre; the grid keeps its own
    // coordinates under the placement, as a splat does: world = position +
    // rotation(scale * grid point).
    p.fieldToWorld = float4x4_from_trs(e.position + quaternion_rotate(e.scale * tree->center, e.rotation), e.rotation,
                                       e.scale * tree->rootSize);
    // The inverse takes world points into root-cube units around the grid's centre.
    p.worldToField = float4x4_inverse(p.fieldToWorld);
}

// No loaded grid means there is nothing to copy, which counts as success. A loaded grid without
// staging (gather refused it or never ran) returns false.
bool SceneLightField::upload(CommandBuffer* cmd) {
    const VoxelOctree* tree = octree();
    if (!tree) return true;
    if (!mUpload) return false;
    // The staging buffer holds the arrays as they were at gather time.
    if (mNodeBytes) backend::cmdb_copy_buffer(cmd, mUpload, 0, mNodes, 0, mNodeBytes);
    if (mVoxelBytes) backend::cmdb_copy_buffer(cmd, mUpload, mNodeBytes, mVoxels, 0, mVoxelBytes);
    return true;
}

// The reference, presence flag and properties are left as they are; gather and its failure paths
// reset them.
void SceneLightField::release() {
    mNodeBytes = mVoxelBytes = 0;
    destroy(mUpload);
    destroy(mNodes);
    destroy(mVoxels);
}

}  // namespace qel
