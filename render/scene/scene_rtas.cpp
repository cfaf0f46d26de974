#include "render/scene/scene_rtas.h"

#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel {

SceneRTAS::SceneRTAS(Allocator* allocator)
    : mRebuiltTable(allocator), mRebuilt(allocator), mStructures(allocator), mTopLevels(allocator) {}

uint32_t SceneRTAS::create_blas(GraphicsBuffer* vertices, uint32_t firstVertex, uint32_t vertexCount,
                                GraphicsBuffer* indices, uint32_t triangleCount, uint32_t indexByteOffset) {
    if (vertexCount == 0) return kNoStructure;
    // Indices are global, so the highest one a range may address is its last vertex.
    BLAS* blas = backend::create_blas(mDevice, vertices, firstVertex + vertexCount - 1, 0, indices, triangleCount,
                                      indexByteOffset, 48);
    if (!blas) return kNoStructure;
    mStructures.push_back(blas);
    return mStructures.size() - 1;
}

uint32_t SceneRTAS::create_tlas(uint32_t maxInstances) {
    TLAS* tlas = backend::create_tlas(mDevice, maxInstances);
    if (!tlas) return kNoStructure;
    mTopLevels.push_back(tlas);
    mTopStale = true;
    return mTopLevels.size() - 1;
}

void SceneRTAS::set_blas_dynamic(uint32_t blasIndex) {
    BLAS* blas = mStructures[blasIndex];
    if (!blas || mRebuiltTable.find(blas) != mRebuiltTable.end()) return;
    mRebuiltTable[blas] = mRebuilt.size();
    mRebuilt.push_back(blas);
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
}

void SceneRTAS::upload_instances(uint32_t tlasIndex) {
    TLAS* tlas = mTopLevels[tlasIndex];
    if (tlas) backend::upload_tlas_instances(tlas);
    mTopStale = true;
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
    mRebuilt.resize(0);
    mRebuiltTable.clear();
    for (BLAS* blas : mStructures) backend::destroy_blas(blas);
    mStructures.resize(0);
    for (TLAS* tlas : mTopLevels) backend::destroy_tlas(tlas);
    mTopLevels.resize(0);
    mTopStale = false;
}

}  // namespace qel
