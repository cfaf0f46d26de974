#pragma once
// ShadowGridPass: the light-space grid that answers the Forward shading's
// shadow rays towards one directional light (program 39;
// shaders/shared/gpu_shadow_grid.h). Such a ray never leaves the column of
// its start along the light, so the shading tests it against the few
// triangles listed in that column's cells instead of walking the scene's
// ray-tracing hierarchy, which on a software device costs about as much as
// the rest of the pixel's shading. The grid serves the first light record
// that is directional and casts shadows; other lights, and rays whose cells
// list more than kShadowGridRayLimit triangles, keep the ray query. It is
// rebuilt only when the scene, its geometry (a top-level build) or that light
// changed, so cameras rendered in one step share it; the first frame that
// reuses it sorts its lists, which a scene moving every frame never pays.
#include <cstdint>

#include "gpu/gpu_types.h"
#include "render/scene/gpu_light.h"

namespace qel {

class RenderingScene;

class ShadowGridPass {
public:
    static constexpr uint32_t kProgram = 39;
    // Entries the lists may first hold per triangle slot, and at least. A
    // build that needs more falls back to ray queries, and the next update
    // (after its submission) makes room for what it needed and builds again.
    static constexpr uint64_t kEntriesPerSlot = 16;
    static constexpr uint64_t kMinEntries = 1u << 16;

    ShadowGridPass() = default;
    ShadowGridPass(const ShadowGridPass&) = delete;
    ShadowGridPass& operator=(const ShadowGridPass&) = delete;
    ~ShadowGridPass() { release(); }

    bool init(VulkanDevice* device);
    void reload();
    void release();

    // Records the build when the grid is stale; false when it cannot be
    // built (the header then names no light, and the shading keeps its ray
    // queries). Every path leaves a header the shading may read.
    bool update(RenderingScene& scene, CommandBuffer* cmd);

    // The first light record that is directional and casts shadows, or kShadowGridNoLight.
    static uint32_t grid_light(RenderingScene& scene);

    // Bound by the shading as "_ShadowGridCells", "_ShadowGridTriangles"
    // and "_ShadowGridEntries"; null before init.
    GraphicsBuffer* cells() const { return mCells; }
    GraphicsBuffer* triangles() const { return mTriangles; }
    GraphicsBuffer* entries() const { return mEntries; }
    uint32_t builds() const { return mBuilds; }
    uint64_t entry_capacity() const { return mEntryCapacity; }
    // The most entries the lists may ever take; by default what one storage
    // binding holds. Tests set it to see the fallback and the growth: a
    // limit below the room already made builds again within it, a higher one
    // lets the next update grow the room if the last build did not fit.
    void set_entry_limit(uint64_t entries) {
        if (entries < mEntryCapacity) mValid = false;
        mEntryLimit = entries;
    }

private:
    struct Key {
        const RenderingScene* scene = nullptr;
        uint32_t drawInputs = 0;
        uint32_t instances = 0;
        uint64_t topBuilds = 0;
        uint32_t light = 0;
        GpuLight record = {};
    };
    bool ensure_capacity(uint32_t slots, uint64_t entries);
    uint64_t entry_limit() const;
    void record_stage(RenderingScene& scene, CommandBuffer* cmd, uint32_t stage, uint32_t light, uint32_t slots,
                      uint32_t groups);
    static bool same(const Key& a, const Key& b);

    VulkanDevice* mDevice = nullptr;
    ComputeShader* mProgram = nullptr;
    GraphicsBuffer* mCells = nullptr;
    GraphicsBuffer* mTriangles = nullptr;
    GraphicsBuffer* mEntries = nullptr;
    GraphicsBuffer* mTotal = nullptr;  // host-visible: the entries the last build needed
    bool mAwaitingTotal = false;
    bool mAwaitingSort = false;  // built this frame, not yet reused
    uint64_t mEntryLimit = ~0ull;
    uint32_t mSlotCapacity = 0;
    uint64_t mEntryCapacity = 0;
    uint64_t mMaxBindingBytes = 0;
    bool mValid = false;  // mKey describes what the buffers hold
    Key mKey;
    uint32_t mBuilds = 0;
};

}  // namespace qel
