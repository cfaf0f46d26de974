#version 460
#include "common.glsl"
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
// One invocation per triangle of one deformable object: its three object
// vertex indices become global vertex indices in the entity's meshlet slots.
// Triangles past the active count, and triangles naming a vertex the object
// does not have, become degenerate (all corners on the object's first vertex),
// which draws and hits nothing.
layout(local_size_x = 64) in;

layout(push_constant) uniform Constants {
    uint objectCount;
    uint totalVertices;
    uint totalTriangles;
    uint entityIndex;
    uint firstVertex;
    uint vertexCount;
    uint firstTriangle;
    uint triangleCount;
    uint activeTriangles;
    uint reserved[7];
} constants;
layout(set = 0, binding = 0) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 1) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 2) readonly buffer type__DeformableIndexBuffer { uint w[]; } _DeformableIndexBuffer;
layout(set = 0, binding = 3) buffer type__MeshletBufferRW { uint w[]; } _MeshletBufferRW;

void main() {
    uint t = gl_GlobalInvocationID.x;
    if (t >= constants.triangleCount || constants.entityIndex >= _EntityBuffer.r.length()) return;
    GpuEntity entity = _EntityBuffer.r[constants.entityIndex];
    uint meshlet = t / kMeshletTriangleCount;
    if (meshlet >= entity.meshletCount || entity.firstInstance + meshlet >= _InstanceBuffer.r.length()) return;
    uint word = _InstanceBuffer.r[entity.firstInstance + meshlet].meshletIndex * kMeshletWordCount +
                3u * (t % kMeshletTriangleCount);
    if (word + 2u >= _MeshletBufferRW.w.length()) return;
    uint base = entity.firstVertexBlock * kVertexBlockSize;
    uint source = constants.firstTriangle + t;
    uint corners[3] = uint[3](0u, 0u, 0u);
    bool keep = t < constants.activeTriangles && source < constants.totalTriangles &&
                3u * source + 2u < _DeformableIndexBuffer.w.length();
    for (uint k = 0; keep && k < 3u; ++k) {
        corners[k] = _DeformableIndexBuffer.w[3u * source + k];
        keep = corners[k] < constants.vertexCount && corners[k] < entity.mesh[0];
    }
    for (uint k = 0; k < 3u; ++k) _MeshletBufferRW.w[word + k] = base + (keep ? corners[k] : 0u);
}
