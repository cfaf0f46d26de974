#pragma once
// The GPU buffers the bridge shares with the caller's CUDA code, with their
// counts. Element layouts (little-endian, no padding): positions float3
// (12 bytes), rotations quaternion x, y, z, w (16), UVs float2 (8), triangles
// three uint32 (12), colour RGB8 (3). Every count describes buffers that
// exist: 0 for a kind that has none.
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kInteropPositionStride = 12;
inline constexpr uint32_t kInteropRotationStride = 16;
inline constexpr uint32_t kInteropUVStride = 8;
inline constexpr uint32_t kInteropTriangleStride = 12;
inline constexpr uint32_t kInteropColorStride = 3;

struct InteropBufferSet {
    GraphicsBuffer* rigidPositionBuffer = nullptr;  // "Mesh Position Buffer"
    GraphicsBuffer* rigidRotationBuffer = nullptr;  // "Mesh Rotation Buffer"
    uint32_t rigidCount = 0;
    GraphicsBuffer* deformVertexPositionBuffer = nullptr;  // "Deform Vertex Position Buffer"
    GraphicsBuffer* deformVertexUVBuffer = nullptr;        // "Deform Vertex UVs Buffer"
    GraphicsBuffer* deformTriangleIndexBuffer = nullptr;   // "Deform Triangle Indices Buffer"
    uint32_t deformObjectCount = 0;
    // Index in the reference list of the first deformable object's reference:
    // the rigid bodies' references come first.
    uint32_t deformFirstReference = 0;
    uint32_t deformVertexCount = 0;
    uint32_t deformTriangleCount = 0;
    GraphicsBuffer* cameraPositionBuffer = nullptr;  // "Camera Position Buffer"
    GraphicsBuffer* cameraRotationBuffer = nullptr;  // "Camera Rotation Buffer"
    uint32_t cameraCount = 0;
    GraphicsBuffer* colorBuffer = nullptr;           // "Camera Color Buffer"
    uint64_t colorBufferSize = 0;
};

// The counts of an allocation (numRigidGeom, numCameras, numDeformVertices,
// numDeformTriangles, numDeformObjects).
struct InteropCounts {
    uint32_t rigid = 0;
    uint32_t cameras = 0;
    uint32_t deformVertices = 0;
    uint32_t deformTriangles = 0;
    uint32_t deformObjects = 0;
};

// Replaces the scene buffers of `set` (all but colour) by External GPU
// buffers for `counts`: rigid buffers when rigid > 0, camera buffers when
// cameras > 0, the three deformable buffers when deformVertices > 0. The
// counts of `set` then describe the buffers that exist. False when the device
// could not make one of the buffers asked for.
bool create_interop_scene_buffers(VulkanDevice* device, const InteropCounts& counts, InteropBufferSet& set);
void destroy_interop_scene_buffers(InteropBufferSet& set);
// The colour buffer, 3 x maxWidth x maxHeight bytes rounded up to a whole
// word as the packing writes them; false when it cannot be made.
bool create_interop_color_buffer(VulkanDevice* device, uint32_t maxWidth, uint32_t maxHeight, InteropBufferSet& set);
void destroy_interop_color_buffer(InteropBufferSet& set);

}  // namespace qel
