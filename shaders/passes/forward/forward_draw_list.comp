#version 460
#include "common.glsl"
#include "shared/global_constants.h"
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "passes/batch/batch_layout.glsl"
// Turns the batch pass's instanced draws into one indexed draw per meshlet
// instance, over the meshlet words as indices: the device then transforms each
// vertex a meshlet shares once instead of once per corner. Batch b's commands
// stand from command b * n on, in the batch's order; the batch arguments'
// instance counts are the draw counts.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 2) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 3) readonly buffer type__BatchIndirectionBuffer { uint i[]; } _BatchIndirectionBuffer;
layout(set = 0, binding = 4) readonly buffer type__BatchArgumentsBuffer { uint words[]; } _BatchArgumentsBuffer;
layout(set = 0, binding = 5) writeonly buffer type__DrawCommandsRW { uint words[]; } _DrawCommandsRW;  // 5 per draw

void main() {
    uint n = min(_GlobalCB.g.instanceCount, uint(_InstanceBuffer.r.length()));
    uint slot = gl_GlobalInvocationID.x;
    if (slot >= n) return;
    uint tail = uint(_BatchIndirectionBuffer.i.length()) - kBatchCount;
    uint batch = kBatchCount;
    uint rank = 0u;
    for (uint b = 0u; b < kBatchCount; ++b) {
        uint base = _BatchIndirectionBuffer.i[tail + b];
        uint count = _BatchArgumentsBuffer.words[4u * b + 1u];
        if (slot >= base && slot - base < count) {
            batch = b;
            rank = slot - base;
        }
    }
    if (batch == kBatchCount) return;
    uint instanceIndex = _BatchIndirectionBuffer.i[slot];
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    GpuEntity entity = _EntityBuffer.r[instance.entityIndex];
    uint triangles = kMeshletTriangleCount;
    // Triangles past a dynamic mesh's active count are not drawn.
    if (entity.dynamic != 0u) {
        uint first = (instanceIndex - entity.firstInstance) * kMeshletTriangleCount;
        triangles = entity.activeTriangles > first ? min(entity.activeTriangles - first, kMeshletTriangleCount) : 0u;
    }
    uint at = 5u * (batch * n + rank);
    _DrawCommandsRW.words[at + 0u] = 3u * triangles;                            // index count
    _DrawCommandsRW.words[at + 1u] = 1u;                                        // instance count
    _DrawCommandsRW.words[at + 2u] = kMeshletWordCount * instance.meshletIndex;  // first index
    _DrawCommandsRW.words[at + 3u] = 0u;                                        // vertex offset
    _DrawCommandsRW.words[at + 4u] = slot;                                      // first instance: the indirection slot
}
