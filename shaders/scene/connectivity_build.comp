#version 460
#include "common.glsl"
#include "shared/gpu_deformation.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
// The per-face steps of the connectivity build, one group per meshlet of a
// dynamic entity and one invocation per triangle slot (the step is push
// constant word 1). Count: each corner of a real triangle counts the face at
// its vertex. Fill: each corner writes the face into its vertex's list.
layout(local_size_x = 64) in;

layout(push_constant) uniform Constants { uint firstInstance; uint step; uint reserved[14]; } constants;
layout(set = 0, binding = 0) buffer type__FaceCounterBufferRW { uint n[]; } _FaceCounterBufferRW;
layout(set = 0, binding = 1) readonly buffer type__MeshletBuffer { uint w[]; } _MeshletBuffer;
layout(set = 0, binding = 2) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 3) readonly buffer type__ConnectivityBuffer { GpuConnectivity c[]; } _ConnectivityBuffer;
layout(set = 0, binding = 4) buffer type__ConnectivityFacesRW { uint w[]; } _ConnectivityFacesRW;

void main() {
    uint instance = constants.firstInstance + gl_WorkGroupID.x;
    uint slot = gl_LocalInvocationID.x;
    uint base = _InstanceBuffer.r[instance].meshletIndex * kMeshletWordCount + 3u * slot;
    uint corners[3] = uint[3](_MeshletBuffer.w[base], _MeshletBuffer.w[base + 1u], _MeshletBuffer.w[base + 2u]);
    if (corners[0] == corners[1] || corners[1] == corners[2] || corners[0] == corners[2]) return;
    uint face = instance * kMeshletTriangleCount + slot;
    for (uint k = 0; k < 3u; ++k) {
        uint v = corners[k];
        if (v >= _FaceCounterBufferRW.n.length() || v >= _ConnectivityBuffer.c.length()) continue;
        uint at = atomicAdd(_FaceCounterBufferRW.n[v], 1u);
        if (constants.step != kConnectivityFill || at >= _ConnectivityBuffer.c[v].count) continue;
        uint word = _ConnectivityBuffer.c[v].first + at;
        if (word < uint(_ConnectivityFacesRW.w.length())) _ConnectivityFacesRW.w[word] = face;
    }
}
