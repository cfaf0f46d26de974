#pragma once
// The ray-tracing structures of the GPU scene: one bottom level per mesh in
// use (and per dynamic mesh instance), built over ranges of the scene's shared
// vertex and meshlet buffers, and one top level with one instance per
// mesh-instance entity, so a hit's instance index is an entity index.
#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/math/types.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

// Build flags.
inline constexpr uint32_t kRtasBuildAll = 1;      // every bottom level
inline constexpr uint32_t kRtasBuildDynamic = 2;  // the bottom levels rebuilt each frame
inline constexpr uint32_t kRtasBuildTop = 4;      // the top levels

class SceneRTAS {
public:
    explicit SceneRTAS(Allocator* allocator);
    ~SceneRTAS() { release(); }
    SceneRTAS(const SceneRTAS&) = delete;
    SceneRTAS& operator=(const SceneRTAS&) = delete;

    void init(VulkanDevice* device) { mDevice = device; }
    // Triangles are 32-bit global vertex indices at indexByteOffset of
    // `indices`; positions the first 12 bytes of each 48-byte vertex. The
    // range's vertices are firstVertex .. firstVertex + vertexCount - 1.
    // Returns the structure's index, or kNoStructure when none was made.
    uint32_t create_blas(GraphicsBuffer* vertices, uint32_t firstVertex, uint32_t vertexCount,
                         GraphicsBuffer* indices, uint32_t triangleCount, uint32_t indexByteOffset);
    uint32_t create_tlas(uint32_t maxInstances);
    // Marks a bottom level for the per-frame rebuilds; false when the lists of
    // those could not grow (it is then not marked).
    [[nodiscard]] bool set_blas_dynamic(uint32_t blasIndex);
    // A non-opaque instance (a clipped or transparent material on any of its
    // meshlets) hands its triangles to the ray queries' candidate loops.
    void set_instance_blas(uint32_t tlasIndex, uint32_t instance, uint32_t blasIndex, bool opaque);
    void set_instance_transform(uint32_t tlasIndex, uint32_t instance, const float4x4& world);
    // Stages every instance record for the next top-level build: the first
    // build after allocation only, since it overwrites the whole buffer.
    // False (logged) when the records could not be written.
    [[nodiscard]] bool upload_instances(uint32_t tlasIndex);
    // A move on the CPU after allocation: only the transforms of moved
    // instances go up, by record_moved_instances, so that transforms written
    // on the device (driven bodies) are not overwritten by stale CPU records.
    void move_instance(uint32_t tlasIndex, uint32_t instance, const float4x4& world);
    // Writes the moved transforms into the staged records and records their
    // copy into the instance buffer; device writers record after it and win
    // for the instances they write. False (logged) when the records could not
    // be written: nothing is recorded and the moves stay for the next call.
    // `copied` says whether records were copied.
    [[nodiscard]] bool record_moved_instances(CommandBuffer* cmd, bool* copied);
    bool has_moved_instances() const { return mMovedEnd > mMovedFirst; }
    // After the first build: keeps the records as the device holds them, the
    // base that moved transforms are written into. Submits and waits; false
    // when the records could not be read back or written.
    bool capture_instance_records(CommandQueue* queue, CommandBuffer* cmd);
    // For writers of the top level's instance buffer on the device.
    void mark_instances_written() { mTopStale = true; }
    // Every record goes up again with the next moved ones, and the top level
    // is rebuilt: for a frame whose copies and build never ran.
    void mark_all_moved() {
        if (mRecordCapacity > 0) {
            mMovedFirst = 0;
            mMovedEnd = mRecordCapacity;
        }
        if (mTopLevels.size() > 0) mTopStale = true;
    }
    // kRtasBuildTop rebuilds the top levels only when their instances were
    // uploaded or bottom levels were rebuilt since their last build.
    void build(CommandBuffer* cmd, uint32_t flags);
    void release();
    void shutdown() {
        release();
        mDevice = nullptr;
    }

    // Top-level builds since the structures were made, never reset: what
    // depends on the scene's geometry compares it.
    uint64_t top_builds() const { return mTopBuilds; }
    uint32_t blas_count() const { return mStructures.size(); }
    uint32_t dynamic_count() const { return mRebuilt.size(); }
    uint32_t tlas_count() const { return mTopLevels.size(); }
    BLAS* blas(uint32_t i) const { return i < mStructures.size() ? mStructures[i] : nullptr; }
    // The scene's top level ("_RTAS", "_SceneRTAS"); null when there is none.
    TLAS* tlas() const;

    static constexpr uint32_t kNoStructure = 0xFFFFFFFFu;

private:
    VulkanDevice* mDevice = nullptr;
    HashMap<BLAS*, uint32_t> mRebuiltTable;
    Vector<BLAS*> mRebuilt;
    Vector<BLAS*> mStructures;
    Vector<TLAS*> mTopLevels;
    bool mTopStale = false;
    uint64_t mTopBuilds = 0;
    // Every instance record of the top level (64 bytes each) with the CPU's
    // transforms, the source of the copies of moved ones; the range of moved instances.
    GraphicsBuffer* mRecordUpload = nullptr;
    // The CPU's transforms of the top level's instances as the device reads
    // them (12 floats each), written into the records when they are copied.
    Vector<float> mRows;
    uint32_t mRecordCapacity = 0;
    uint32_t mMovedFirst = 0xFFFFFFFFu;
    uint32_t mMovedEnd = 0;
};

}  // namespace qel
