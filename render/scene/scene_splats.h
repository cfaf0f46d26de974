#pragma once
// The gaussian splats of every gaussian-field light field of a scene in one
// array ("_SplatDataBuffer", positions in world space, colours tinted), with
// one chunk record per light field ("_ChunkDataBuffer") carrying its placement.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "render/scene/gpu_records.h"

namespace qel {

struct SceneInstance;

// Tints the 16 coefficients (three halves each) of one splat: the constant
// term as (c + sqrt(pi)) x tint - sqrt(pi), the others as c x tint.
void tint_splat_sh(uint16_t* coefficients48, float3 tint);
GpuSplatChunk make_splat_chunk(float3 scale, quaternion rotation);

class SceneSplats {
public:
    explicit SceneSplats(Allocator* allocator) : mAllocator(allocator) {}
    ~SceneSplats() { release(); }
    SceneSplats(const SceneSplats&) = delete;
    SceneSplats& operator=(const SceneSplats&) = delete;

    void init(VulkanDevice* device) { mDevice = device; }
    // False, with a message and nothing kept (counts zero, no buffers), when
    // the splats need more than the device binds as one storage buffer or
    // their buffers could not be made or their staging written.
    bool gather(const SceneInstance& scene);
    // Records the copies of the gathered splats; false when splats were
    // counted without their buffers.
    bool upload(CommandBuffer* cmd);
    void release();

    uint32_t splat_count() const { return mSplatCount; }
    uint32_t chunk_count() const { return mChunkCount; }
    GraphicsBuffer* splat_buffer() const { return mSplatBuffer; }
    GraphicsBuffer* chunk_buffer() const { return mChunkBuffer; }
    Allocator* allocator() const { return mAllocator; }

private:
    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    uint32_t mSplatCount = 0;
    uint32_t mChunkCount = 0;
    GraphicsBuffer* mStaging = nullptr;
    GraphicsBuffer* mSplatBuffer = nullptr;
    GraphicsBuffer* mChunkBuffer = nullptr;
};

}  // namespace qel
