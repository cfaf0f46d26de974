#version 460
#include "common.glsl"
#include "shared/gpu_deformation.h"
// Empties the face list and the face counter of every vertex of the scene.
layout(local_size_x = 128) in;

layout(set = 0, binding = 0) buffer type__ConnectivityBufferRW { GpuConnectivity c[]; } _ConnectivityBufferRW;
layout(set = 0, binding = 1) buffer type__FaceCounterBufferRW { uint n[]; } _FaceCounterBufferRW;

void main() {
    uint v = gl_GlobalInvocationID.x;
    if (v >= _FaceCounterBufferRW.n.length()) return;
    _FaceCounterBufferRW.n[v] = 0u;
    for (uint k = 0; k < kConnectivityFaces; ++k) _ConnectivityBufferRW.c[v].faces[k] = kNoFace;
}
