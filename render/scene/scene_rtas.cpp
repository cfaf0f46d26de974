#include "render/scene/scene_rtas.h"

#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel {
namespace {

// A top-level instance record as the device reads it: a 3 x 4 transform,
// then 16 bytes of index, mask, flags and structure address.
constexpr uint32_t kTransformBytes = 48;
constexpr uint32_t kInstanceRecordBytes = 64;

}  // namespace

SceneRTAS::SceneRTAS(Allocator* allocator)
    : mRebuiltTable(allocator), mRebuilt(allocator), mStructures(allocator), mTopLevels(allocator), mRows(allocator) {}

uint32_t SceneRTAS::create_blas(GraphicsBuffer* vertices, uint32_t firstVertex, uint32_t vertexCount,
                                GraphicsBuffer* indices, uint32_t triangleCount, uint32_t indexByteOffset) {
    if (vertexCount == 0) return kNoStructure;
    // Indices are global, so the highest one a range may address is its last vertex.
    BLAS* blas = backend::create_blas(mDevice, vertices, firstVertex + vertexCount - 1, 0, indices, triangleCount,
                                      indexByteOffset, 48);
    if (!blas) return kNoStructure;
    if (!mStructures.push_back(blas)) {
        backend::destroy_blas(blas);
        return kNoStructure;
    }
    return mStructures.size() - 1;
}

uint32_t SceneRTAS::create_tlas(uint32_t maxInstances) {
    TLAS* tlas = backend::create_tlas(mDevice, maxInstances);
    if (!tlas) return kNoStructure;
    if (!mTopLevels.push_back(tlas)) {
        backend::destroy_tlas(tlas);
        return kNoStructure;
    }
    mTopStale = true;
    // The scene has one top level; its moved records are staged here.
    if (mTopLevels.size() == 1) {
        mRecordCapacity = maxInstances;
        mRecordUpload = backend::create_graphics_buffer(mDevice, uint64_t(kInstanceRecordBytes) * maxInstances, 4,
                                                        EGraphicsBufferType::Upload, EGraphicsBufferFlags::None,
                                                        "Instance Record Upload");
        // Without its staging, moves made on the CPU could never reach the top level.
        if (!mRecordUpload || !mRows.resize(12u * maxInstances)) {
            if (mRecordUpload) backend::destroy_graphics_buffer(mRecordUpload);
            mRecordUpload = nullptr;
            backend::destroy_tlas(tlas);
            mTopLevels.clear();
            mRecordCapacity = 0;
            return kNoStructure;
        }
        std::memset(mRows.data(), 0, sizeof(float) * mRows.size());
    }
    return mTopLevels.size() - 1;
}

bool SceneRTAS::set_blas_dynamic(uint32_t blasIndex) {
    BLAS* blas = mStructures[blasIndex];
    if (!blas || mRebuiltTable.find(blas) != mRebuiltTable.end()) return true;
    const uint32_t index = mRebuilt.size();
    if (!mRebuilt.push_back(blas)) return false;
    uint32_t* entry = mRebuiltTable.find_or_insert(blas);
    if (!entry) {
        mRebuilt.shrink(index);
        return false;
    }
    *entry = index;
    return true;
}

void SceneRTAS::set_instance_blas(uint32_t tlasIndex, uint32_t instance, uint32_t blasIndex, bool opaque) {
    TLAS* tlas = mTopLevels[tlasIndex];
    if (tlas)
        backend::set_tlas_instance_blas(tlas, instance, blasIndex == kNoStructure ? nullptr : mStructures[blasIndex],
                                        opaque);
}

void SceneRTAS::set_instance_transform(uint32_t tlasIndex, uint32_t instance, const float4x4& world) {
    TLAS* tlas = mTopLevels[tlasIndex];
    if (tlas) backend::set_tlas_instance_transform(tlas, instance, &world);
    if (tlasIndex != 0 || !mRecordUpload || instance >= mRecordCapacity) return;
    // The device's 3 x 4 rows are the matrix's first three columns (row vectors times the matrix).
    float* rows = &mRows[12 * instance];
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 4; ++c) rows[4 * r + c] = world.m[c][r];
}

void SceneRTAS::move_instance(uint32_t tlasIndex, uint32_t instance, const float4x4& world) {
    set_instance_transform(tlasIndex, instance, world);
    if (tlasIndex != 0) return;
    if (instance < mMovedFirst) mMovedFirst = instance;
    if (instance + 1 > mMovedEnd) mMovedEnd = instance + 1;
}

bool SceneRTAS::record_moved_instances(CommandBuffer* cmd, bool* copied) {
    *copied = false;
    if (mMovedEnd <= mMovedFirst || mTopLevels.size() == 0 || !mTopLevels[0] || !mRecordUpload) return true;
    // The range's transforms are written as they are copied: a write that
    // fails leaves the moves owed, with nothing recorded.
    auto* records = static_cast<uint8_t*>(backend::map_buffer(mRecordUpload));
    if (!records) {
        QEL_LOG_ERROR("RenderingScene", "The moved top-level instance records could not be written.");
        return false;
    }
    for (uint32_t i = mMovedFirst; i < mMovedEnd; ++i)
        std::memcpy(records + uint64_t(kInstanceRecordBytes) * i, &mRows[12 * i], kTransformBytes);
    backend::unmap_buffer(mRecordUpload);
    GraphicsBuffer* instances = backend::get_tlas_instance_buffer(mTopLevels[0]);
    // One copy of the range: records in it that did not move hold what the
    // device holds, or a stale pose of a driven body that its program rewrites after.
    const uint64_t at = uint64_t(kInstanceRecordBytes) * mMovedFirst;
    backend::cmdb_copy_buffer(cmd, mRecordUpload, at, instances, at,
                              uint64_t(kInstanceRecordBytes) * (mMovedEnd - mMovedFirst));
    backend::cmdb_buffer_barrier(cmd, instances);
    mMovedFirst = 0xFFFFFFFFu;
    mMovedEnd = 0;
    mTopStale = true;
    *copied = true;
    return true;
}

bool SceneRTAS::capture_instance_records(CommandQueue* queue, CommandBuffer* cmd) {
    if (mTopLevels.size() == 0 || !mTopLevels[0] || !mRecordUpload) return false;
    // The records' last 16 bytes (structure address, mask, flags) are the
    // device layer's: read them once as the first build left them.
    const uint64_t bytes = uint64_t(kInstanceRecordBytes) * mRecordCapacity;
    GraphicsBuffer* readback = backend::create_graphics_buffer(mDevice, bytes, 4, EGraphicsBufferType::Readback,
                                                               EGraphicsBufferFlags::None, "Instance Record Readback");
    if (!readback) return false;
    backend::reset_command_buffer(cmd);
    backend::cmdb_copy_buffer(cmd, backend::get_tlas_instance_buffer(mTopLevels[0]), 0, readback, 0, bytes);
    backend::close_command_buffer(cmd);
    if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue)) {
        // The readback holds nothing the device wrote.
        backend::destroy_graphics_buffer(readback);
        return false;
    }
    const void* records = backend::map_buffer(readback);
    const bool written = records && backend::set_buffer_data(mRecordUpload, records, bytes, 0);
    if (records) backend::unmap_buffer(readback);
    backend::destroy_graphics_buffer(readback);
    return written;
}

bool SceneRTAS::upload_instances(uint32_t tlasIndex) {
    TLAS* tlas = mTopLevels[tlasIndex];
    mTopStale = true;
    if (!tlas || backend::upload_tlas_instances(tlas)) return true;
    QEL_LOG_ERROR("RenderingScene", "The top level's instance records could not be written.");
    return false;
}

void SceneRTAS::build(CommandBuffer* cmd, uint32_t flags) {
    if ((flags & kRtasBuildAll) && mStructures.size() > 0) {
        backend::cmdb_build_blas_array(cmd, mStructures.data(), mStructures.size());
        mTopStale = true;
    } else if ((flags & kRtasBuildDynamic) && mRebuilt.size() > 0) {
        backend::cmdb_build_blas_array(cmd, mRebuilt.data(), mRebuilt.size());
        mTopStale = true;
    }
    // A still scene keeps its top level: rebuilding it every frame costs the
    // software device a chain of build dispatches for nothing.
    if ((flags & kRtasBuildTop) && mTopLevels.size() > 0 && mTopStale) {
        backend::cmdb_build_tlas_array(cmd, mTopLevels.data(), mTopLevels.size());
        mTopStale = false;
        ++mTopBuilds;
    }
}

TLAS* SceneRTAS::tlas() const {
    if (mTopLevels.size() == 0) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return nullptr;
    }
    return mTopLevels[0];
}

void SceneRTAS::release() {
    mRebuilt.clear();
    mRebuiltTable.clear();
    for (BLAS* blas : mStructures) backend::destroy_blas(blas);
    mStructures.clear();
    for (TLAS* tlas : mTopLevels) backend::destroy_tlas(tlas);
    mTopLevels.clear();
    mTopStale = false;
    if (mRecordUpload) backend::destroy_graphics_buffer(mRecordUpload);
    mRecordUpload = nullptr;
    mRecordCapacity = 0;
    mRows.clear();
    mMovedFirst = 0xFFFFFFFFu;
    mMovedEnd = 0;
}

}  // namespace qel
