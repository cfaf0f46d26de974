#pragma once
// The voxel light field of a GPU scene ("VLF Octree Nodes GPU", "VLF Voxel Data
// GPU") and the constant block its trace pass reads.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "render/scene/gpu_records.h"

namespace qel {

struct LightFieldEntity;
struct SceneInstance;
struct VoxelOctree;

// The first sparse-grid light field of a scene: its octree's node and voxel
// arrays and the constant block of the trace pass.
class SceneLightField {
public:
    explicit SceneLightField(Allocator* allocator) : mAllocator(allocator) {}
    ~SceneLightField() { release(); }
    SceneLightField(const SceneLightField&) = delete;
    SceneLightField& operator=(const SceneLightField&) = delete;

    void init(VulkanDevice* device) { mDevice = device; }
    // False, with a message and nothing kept (not present, no buffers), when
    // the node or voxel array needs more than the device binds as one storage
    // buffer or the buffers could not be made or written. A scene without a
    // sparse grid, or whose grid did not load, gathers as absent.
    bool gather(const SceneInstance& scene);
    // Records the copies of the gathered arrays; false when there is a grid
    // but no staging of it.
    bool upload(CommandBuffer* cmd);
    void release();
    void update_properties(const LightFieldEntity& entity);

    bool present() const { return mPresent != 0; }
    const GpuVoxelLightFieldProperties& properties() const { return mProperties; }
    GraphicsBuffer* node_buffer() const { return mNodes; }
    GraphicsBuffer* voxel_buffer() const { return mVoxels; }
    Allocator* allocator() const { return mAllocator; }

private:
    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    // The octree is looked up by reference each time: the database's data
    // pointer is not kept across frames.
    const VoxelOctree* octree() const;
    AssetRef mOctreeRef = 0;
    GpuVoxelLightFieldProperties mProperties{};
    uint32_t mPresent = 0;
    GraphicsBuffer* mUpload = nullptr;
    GraphicsBuffer* mNodes = nullptr;
    GraphicsBuffer* mVoxels = nullptr;
    uint64_t mNodeBytes = 0;
    uint64_t mVoxelBytes = 0;
};

}  // namespace qel
