#version 460
#include "common.glsl"
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
// One invocation per vertex of one deformable object: its position and UV
// from the packed shared buffers into the entity's vertex range.
layout(local_size_x = 32) in;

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
layout(set = 0, binding = 0) readonly buffer type__DeformablePositionBuffer { float p[]; } _DeformablePositionBuffer;
layout(set = 0, binding = 1) readonly buffer type__DeformableUVBuffer { vec2 uv[]; } _DeformableUVBuffer;
layout(set = 0, binding = 2) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 3) buffer type__VertexBufferRW { GpuVertex v[]; } _VertexBufferRW;

void main() {
    uint v = gl_GlobalInvocationID.x;
    if (v >= constants.vertexCount || constants.entityIndex >= _EntityBuffer.r.length()) return;
    uint source = constants.firstVertex + v;
    if (source >= constants.totalVertices || source >= _DeformableUVBuffer.uv.length() ||
        3u * source + 2u >= _DeformablePositionBuffer.p.length())
        return;
    GpuEntity entity = _EntityBuffer.r[constants.entityIndex];
    if (v >= entity.mesh[0]) return;
    uint target = entity.firstVertexBlock * kVertexBlockSize + v;
    if (target >= _VertexBufferRW.v.length()) return;
    _VertexBufferRW.v[target].position = vec3(_DeformablePositionBuffer.p[3u * source],
                                              _DeformablePositionBuffer.p[3u * source + 1u],
                                              _DeformablePositionBuffer.p[3u * source + 2u]);
    _VertexBufferRW.v[target].uv = _DeformableUVBuffer.uv[source];
}
