#version 460
#include "common.glsl"
#include "shared/gpu_deformation.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
// One group per scheduled meshlet, one invocation per triangle slot: the
// face's area-weighted normal and its texture-space tangent.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) readonly buffer type__ScheduleBuffer { uint i[]; } _ScheduleBuffer;
layout(set = 0, binding = 1) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 2) readonly buffer type__MeshletBuffer { uint w[]; } _MeshletBuffer;
layout(set = 0, binding = 3) readonly buffer type__VertexBuffer { GpuVertex v[]; } _VertexBuffer;
layout(set = 0, binding = 4) buffer type__DeformationBufferRW { GpuFaceFrame f[]; } _DeformationBufferRW;

void main() {
    uint instance = _ScheduleBuffer.i[gl_WorkGroupID.x];
    uint slot = gl_LocalInvocationID.x;
    uint face = instance * kMeshletTriangleCount + slot;
    uint base = _InstanceBuffer.r[instance].meshletIndex * kMeshletWordCount + 3u * slot;
    uint a = _MeshletBuffer.w[base], b = _MeshletBuffer.w[base + 1u], c = _MeshletBuffer.w[base + 2u];
    GpuFaceFrame frame;
    frame.normal = vec3(0.0);
    frame.tangent = vec3(0.0);
    frame.reserved0 = 0.0;
    frame.reserved1 = 0.0;
    if (a != b && b != c && a != c) {
        GpuVertex va = _VertexBuffer.v[a], vb = _VertexBuffer.v[b], vc = _VertexBuffer.v[c];
        vec3 e1 = vb.position - va.position, e2 = vc.position - va.position;
        frame.normal = cross(e1, e2);
        vec2 d1 = vb.uv - va.uv, d2 = vc.uv - va.uv;
        float det = d1.x * d2.y - d2.x * d1.y;
        if (abs(det) > 1e-12) frame.tangent = (e1 * d2.y - e2 * d1.y) / det;
    }
    _DeformationBufferRW.f[face] = frame;
}
