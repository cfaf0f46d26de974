#version 460
#include "common.glsl"
#include "shared/gpu_camera.h"
#include "shared/gpu_entity.h"
// The matrix convention as programs use it: a point through an entity's world
// matrix and through a camera's projection, each written M * p.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 1) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 2) readonly buffer type__PointBuffer { vec4 p[]; } _PointBuffer;
layout(set = 0, binding = 3) buffer type__ConventionResultRW { vec4 v[]; } _ConventionResultRW;

void main() {
    uint i = gl_GlobalInvocationID.x;
    vec4 p = vec4(_PointBuffer.p[i].xyz, 1.0);
    _ConventionResultRW.v[2 * i] = _EntityBuffer.r[0].world * p;
    _ConventionResultRW.v[2 * i + 1] = _CameraBuffer.r[0].projection * p;
}
