/*
 * Creates and releases the External GPU buffers shared with CUDA, sizing each as a count times the
 * element stride from the header. Scene buffers are rebuilt as a whole. Creation first destroys
 * every scene buffer and zeroes the counts, then makes the kinds with a non-zero count and keeps
 * only the counts whose buffers all exist. The colour buffer is handled apart and sized by the
 * packed-RGB8 rule, so the readback's size check passes for any frame up to the given maximum.
 */
#include "render/components/interop_buffer_set.h"

#include "gpu/graphics_api.h"
#include "render/components/pack_rgb8.h"

namespace qel {
namespace {

// Every shared buffer is a GPU buffer with the External flag, and its stride is the element size
// from the header.
GraphicsBuffer* shared_buffer(VulkanDevice* device, uint64_t size, uint32_t stride, const char* name) {
    return backend::create_graphics_buffer(device, size, stride, EGraphicsBufferType::GPU,
                                           EGraphicsBufferFlags::External, name);
}

// Takes the pointer by reference so the field is nulled after destruction; a second call on the
// same field does nothing.
void destroy(GraphicsBuffer*& buffer) {
    if (buffer) backend::destroy_graphics_buffer(buffer);
    buffer = nullptr;
}

}  // namespace

bool create_interop_scene_buffers(VulkanDevice* device, const InteropCounts& counts, InteropBufferSet& set) {
    // Starting from an empty set means no buffer from an earlier allocation outlives a new one,
    // and a kind now at zero ends with no buffer and count 0.
    destroy_interop_scene_buffers(set);
    if (counts.rigid > 0) {
        // The multiply is done in 64 bits, e.g. 16 bytes x 300,000,000 rigid bodies is 4.8e9, past
        // the uint32 range.
        set.rigidPositionBuffer = shared_buffer(device, uint64_t{kInteropPositionStride} * counts.rigid,
                                                kInteropPositionStride, "Mesh Position Buffer");
        set.rigidRotationBuffer = shared_buffer(device, uint64_t{kInteropRotationStride} * counts.rigid,
                                                kInteropRotationStride, "Mesh Rotation Buffer");
    }
    if (counts.cameras > 0) {
        set.cameraPositionBuffer = shared_buffer(device, uint64_t{kInteropPositionStride} * counts.cameras,
                                                 kInteropPositionStride, "Camera Position Buffer");
        set.cameraRotationBuffer = shared_buffer(device, uint64_t{kInteropRotationStride} * counts.cameras,
                                                 kInteropRotationStride, "Camera Rotation Buffer");
    }
    const bool deformable = counts.deformVertices > 0;
    if (deformable) {
        set.deformVertexPositionBuffer = shared_buffer(device, uint64_t{kInteropPositionStride} * counts.deformVertices,
                                                       kInteropPositionStride, "Deform Vertex Position Buffer");
        set.deformVertexUVBuffer = shared_buffer(device, uint64_t{kInteropUVStride} * counts.deformVertices,
                                                 kInteropUVStride, "Deform Vertex UVs Buffer");
        // A buffer of no triangles still exists, one element long, so the set stays whole.
        const uint64_t triangles = counts.deformTriangles > 0 ? counts.deformTriangles : 1;
        set.deformTriangleIndexBuffer = shared_buffer(device, uint64_t{kInteropTriangleStride} * triangles,
                                                      kInteropTriangleStride, "Deform Triangle Indices Buffer");
    }
    // A count is kept only if both buffers of its kind exist. E.g. rigid = 5 with a failed
    // rotation buffer leaves rigidCount 0, and the return is then false because 0 != 5.
    set.rigidCount = set.rigidPositionBuffer && set.rigidRotationBuffer ? counts.rigid : 0;
    const bool deformMade =
        set.deformVertexPositionBuffer && set.deformVertexUVBuffer && set.deformTriangleIndexBuffer;
    set.deformObjectCount = deformMade ? counts.deformObjects : 0;
    set.deformVertexCount = deformMade ? counts.deformVertices : 0;
    set.deformTriangleCount = deformMade ? counts.deformTriangles : 0;
    // This is set even when no deformable buffers were made, because deformable references follow
    // the rigid ones: with 5 rigid bodies the first deformable reference is at index 5.
    set.deformFirstReference = counts.rigid;
    // Cameras count as made when none were asked for; otherwise both camera buffers must exist.
    const bool cameras = counts.cameras == 0 || (set.cameraPositionBuffer && set.cameraRotationBuffer);
    set.cameraCount = set.cameraPositionBuffer && set.cameraRotationBuffer ? counts.cameras : 0;
    // Deformable success is checked only when vertices were asked for. Triangle or object counts
    // without vertices make nothing, leave those counts 0 and still succeed.
    return set.rigidCount == counts.rigid && cameras && (!deformable || deformMade);
}

// Creation also calls this to clear the set; the colour buffer and its size are left alone.
void destroy_interop_scene_buffers(InteropBufferSet& set) {
    destroy(set.rigidPositionBuffer);
    destroy(set.rigidRotationBuffer);
    destroy(set.cameraPositionBuffer);
    destroy(set.cameraRotationBuffer);
    destroy(set.deformVertexPositionBuffer);
    destroy(set.deformVertexUVBuffer);
    destroy(set.deformTriangleIndexBuffer);
    set.rigidCount = set.cameraCount = set.deformObjectCount = set.deformVertexCount = set.deformTriangleCount = 0;
    set.deformFirstReference = 0;
}

bool create_interop_color_buffer(VulkanDevice* device, uint32_t maxWidth, uint32_t maxHeight, InteropBufferSet& set) {
    // The old colour buffer goes first, so a failed creation leaves none and a size of 0.
    destroy(set.colorBuffer);
    set.colorBufferSize = 0;
    // The packing writes whole 32-bit words: a frame of an odd pixel count
    // ends in a word the buffer must hold. 64-bit: 3 x W x H passes 4 GiB
    // before W and H reach 65536.
    const uint64_t size = packed_rgb8_size(maxWidth, maxHeight);
    // A zero width or height gives size 0, so no buffer is made and the call fails. A 3 x 3 frame
    // needs 27 bytes and gets 28.
    if (size == 0) return false;
    set.colorBuffer = shared_buffer(device, size, kInteropColorStride, "Camera Color Buffer");
    // The packed size is what gets recorded, e.g. 6,220,800 bytes for 1920 x 1080; the readback
    // compares it with each frame's need.
    if (set.colorBuffer) set.colorBufferSize = size;
    return set.colorBuffer != nullptr;
}

// Only the colour buffer goes; the scene buffers stay in place.
void destroy_interop_color_buffer(InteropBufferSet& set) {
    destroy(set.colorBuffer);
    set.colorBufferSize = 0;
}

}  // namespace qel
