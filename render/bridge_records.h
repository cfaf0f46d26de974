#pragma once
// What the Python caller and the bridge exchange: start-up parameters, the
// description of what the caller drives, the CUDA addresses of one frame's
// state and references to scene nodes. Plain records; only BridgeUpdateDesc
// owns storage (its reference list).
#include <cstdint>

#include "core/allocator.h"
#include "core/string_cache.h"
#include "core/vector.h"
#include "render/passes/debug_view.h"
#include "render/render_pipeline.h"

namespace qel {

struct SceneReference {
    uint64_t targetUUID = 0xFFFFFFFFFFFFFFFFull;  // all ones: no asset
    StringId nodeName = 0;                        // 0: no name
};

struct BridgeUpdateDesc {
    explicit BridgeUpdateDesc(Allocator* allocator) : allocator(allocator), references(allocator) {}
    // A copy (and a move, which keeps the source's list) gets storage of its
    // own from the same allocator, exactly as large as the source's list.
    BridgeUpdateDesc(const BridgeUpdateDesc& other);
    BridgeUpdateDesc(BridgeUpdateDesc&& other) : BridgeUpdateDesc(static_cast<const BridgeUpdateDesc&>(other)) {}
    BridgeUpdateDesc& operator=(const BridgeUpdateDesc& other);
    ~BridgeUpdateDesc() { release(); }
    // Returns the list's storage to its allocator; the list is empty after.
    void release();
    // Resizes the list with default references; refused (false) without an
    // allocator, or without room (the list is then unchanged).
    bool resize_references(uint32_t size);

    Allocator* allocator;
    uint32_t numRigidGeom = 0;
    uint32_t numCameras = 0;
    uint32_t numDeformVertices = 0;
    uint32_t numDeformTriangles = 0;
    uint32_t numDeformObjects = 0;
    Vector<SceneReference> references;
};

// CUDA device addresses the caller owns; stored, never dereferenced here.
struct BridgeUpdateData {
    uint32_t numCameras = 0;
    uint64_t camPosPtr = 0;
    uint64_t camRotPtr = 0;
    uint32_t numRigidGeom = 0;
    uint64_t rigidGeomPosPtr = 0;
    uint64_t rigidGeomRotPtr = 0;
    uint64_t deformVertexPosPtr = 0;
    uint64_t deformVertexUVsPtr = 0;
    uint64_t deformTriangleIndicesPtr = 0;
    uint32_t numDeformVertices = 0;
    uint32_t numDeformTriangles = 0;
    uint32_t numDeformObjects = 0;
};

struct BridgeStartupParams {
    uint64_t cudaDevice = 0;  // ordinal zero-extended; the start-up copy holds the retained device
    uint32_t deviceSelectMode = 0;
    uint32_t deviceSelectValue = 0;
    uint32_t maxViewportWidth = 1024;
    uint32_t maxViewportHeight = 1024;
    ERenderMode renderMode = ERenderMode::FastPathTracer;
    EDebugView debugView = EDebugView::Meshlet;
    bool openWindow = false;
};

}  // namespace qel
