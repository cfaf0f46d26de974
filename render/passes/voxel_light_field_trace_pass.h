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

// What one light-field step did. A failed step records nothing.
enum class ELightFieldStep : uint8_t { Drawn = 0, NoField = 1, Failed = 2 };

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
    // NoField, with nothing recorded, when the scene has no voxel light
    // field. Failed, with nothing recorded, when the field cannot be traced:
    // the overlay arguments incomplete, the program or the properties buffer
    // missing, or a scene buffer missing. Every cause of failure is logged
    // once, and again only after the field was traced or the program was
    // made anew.
    ELightFieldStep execute(const OverlayArgs& args);

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    ComputeShader* traceProgram = nullptr;
    ConstantBuffer* properties = nullptr;  // "_VoxelLightFieldPropertiesCB", re-written every call
    uint32_t reportedFailures = 0;         // bits of the causes already logged

private:
    ELightFieldStep fail(uint32_t cause, const char* reason);
};

}  // namespace qel
