#version 460
#include "common.glsl"
#include "shared/gpu_deformation.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
// One group per meshlet of a dynamic entity, one invocation per triangle slot:
// each corner of a real triangle lists the face.
layout(local_size_x = 64) in;

layout(push_constant) uniform Constants { uint firstInstance; uint reserved[15]; } constants;
layout(set = 0, binding = 0) buffer type__FaceCounterBufferRW { uint n[]; } _FaceCounterBufferRW;
layout(set = 0, binding = 1) readonly buffer type__MeshletBuffer { uint w[]; } _MeshletBuffer;
layout(set = 0, binding = 2) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 3) buffer type__ConnectivityBufferRW { GpuConnectivity c[]; } _ConnectivityBufferRW;

void main() {
    uint instance = constants.firstInstance + gl_WorkGroupID.x;
    uint slot = gl_LocalInvocationID.x;
    uint base = _InstanceBuffer.r[instance].meshletIndex * kMeshletWordCount + 3u * slot;
    uint corners[3] = uint[3](_MeshletBuffer.w[base], _MeshletBuffer.w[base + 1u], _MeshletBuffer.w[base + 2u]);
    if (corners[0] == corners[1] || corners[1] == corners[2] || corners[0] == corners[2]) return;
    uint face = instance * kMeshletTriangleCount + slot;
    for (uint k = 0; k < 3u; ++k) {
        uint v = corners[k];
        if (v >= _FaceCounterBufferRW.n.length()) continue;
        uint at = atomicAdd(_FaceCounterBufferRW.n[v], 1u);
        if (at < kConnectivityFaces) _ConnectivityBufferRW.c[v].faces[at] = face;
    }
}
