#pragma once
// VoxelLightFieldTracePass: traces the scene's voxel light field (the octree
// of its first sparse-grid light field) per pixel into the view's light-field
// target, stopping at the view's depth. The render pipeline runs it only when
// no splat was drawn.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "render/passes/gaussian_splatting_pass.h"

namespace qel {

class VoxelLightFieldTracePass {
public:
    static constexpr uint32_t kTraceProgram = 80;
    static constexpr uint32_t kPropertiesSize = 176;

    explicit VoxelLightFieldTracePass(Allocator* allocator) : allocator(allocator) {}
    VoxelLightFieldTracePass(const VoxelLightFieldTracePass&) = delete;
    VoxelLightFieldTracePass& operator=(const VoxelLightFieldTracePass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    // False, with nothing recorded, when the scene has no voxel light field
    // (or the program or the properties buffer is missing).
    bool execute(const OverlayArgs& args);

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    ComputeShader* traceProgram = nullptr;
    ConstantBuffer* properties = nullptr;  // "_VoxelLightFieldPropertiesCB", re-written every call
};

}  // namespace qel
