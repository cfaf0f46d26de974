#version 460
#include "common.glsl"
#include "shared/gpu_deformation.h"
#include "shared/gpu_geometry.h"
// One group per scheduled block of 128 vertices: each vertex's normal is the
// normalised sum of its faces' area-weighted normals, its tangent the sum of
// their tangents made orthogonal to the normal. A vertex without faces keeps
// what it had.
layout(local_size_x = 128) in;

layout(set = 0, binding = 0) readonly buffer type__ScheduleBuffer { uint b[]; } _ScheduleBuffer;
layout(set = 0, binding = 1) readonly buffer type__DeformationBuffer { GpuFaceFrame f[]; } _DeformationBuffer;
layout(set = 0, binding = 2) readonly buffer type__ConnectivityBuffer { GpuConnectivity c[]; } _ConnectivityBuffer;
layout(set = 0, binding = 3) buffer type__VertexBufferRW { GpuVertex v[]; } _VertexBufferRW;
layout(set = 0, binding = 4) readonly buffer type__ConnectivityFaces { uint w[]; } _ConnectivityFaces;

void main() {
    uint v = _ScheduleBuffer.b[gl_WorkGroupID.x] * kVertexBlockSize + gl_LocalInvocationID.x;
    if (v >= _VertexBufferRW.v.length()) return;
    vec3 n = vec3(0.0), t = vec3(0.0);
    uint first = _ConnectivityBuffer.c[v].first, count = _ConnectivityBuffer.c[v].count;
    // The list is in face order: the sums come out the same every frame.
    for (uint k = 0; k < count && first + k < uint(_ConnectivityFaces.w.length()); ++k) {
        uint face = _ConnectivityFaces.w[first + k];
        if (face >= _DeformationBuffer.f.length()) continue;
        n += _DeformationBuffer.f[face].normal;
        t += _DeformationBuffer.f[face].tangent;
    }
    if (dot(n, n) <= 0.0) return;
    n = normalize(n);
    t -= n * dot(n, t);
    t = dot(t, t) > 0.0 ? normalize(t) : vec3(0.0);
    _VertexBufferRW.v[v].normal = float[3](n.x, n.y, n.z);
    _VertexBufferRW.v[v].tangent = float[3](t.x, t.y, t.z);
}
