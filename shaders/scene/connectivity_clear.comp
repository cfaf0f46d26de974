#version 460
#include "common.glsl"
#include "shared/gpu_deformation.h"
// The per-vertex steps of the connectivity build (the step is push constant
// word 0). Clear: no faces, nothing handed out. Place: each vertex with faces
// takes a list of their number from "Connectivity Faces" and its counter
// starts again for the fill. Sort: each list in face order, whatever order
// the fill's atomics gave it.
layout(local_size_x = 128) in;

layout(push_constant) uniform Constants { uint step; uint reserved[15]; } constants;
layout(set = 0, binding = 0) buffer type__ConnectivityBufferRW { GpuConnectivity c[]; } _ConnectivityBufferRW;
layout(set = 0, binding = 1) buffer type__FaceCounterBufferRW { uint n[]; } _FaceCounterBufferRW;
layout(set = 0, binding = 2) buffer type__ConnectivityFacesRW { uint w[]; } _ConnectivityFacesRW;

void main() {
    uint v = gl_GlobalInvocationID.x;
    if (v >= _FaceCounterBufferRW.n.length() || v >= _ConnectivityBufferRW.c.length()) return;
    if (constants.step == kConnectivityClear) {
        _FaceCounterBufferRW.n[v] = 0u;
        _ConnectivityBufferRW.c[v].first = 0u;
        _ConnectivityBufferRW.c[v].count = 0u;
        if (v == 0u) _ConnectivityFacesRW.w[0] = 0u;
    } else if (constants.step == kConnectivityPlace) {
        uint count = _FaceCounterBufferRW.n[v];
        uint first = 0u;
        if (count > 0u) {
            first = 1u + atomicAdd(_ConnectivityFacesRW.w[0], count);
            // The list holds every corner of every dynamic meshlet; never write past it.
            if (first + count > uint(_ConnectivityFacesRW.w.length())) count = 0u;
        }
        _ConnectivityBufferRW.c[v].first = first;
        _ConnectivityBufferRW.c[v].count = count;
        _FaceCounterBufferRW.n[v] = 0u;
    } else if (constants.step == kConnectivitySort) {
        uint first = _ConnectivityBufferRW.c[v].first, count = _ConnectivityBufferRW.c[v].count;
        for (uint i = 1u; i < count; ++i) {
            uint face = _ConnectivityFacesRW.w[first + i];
            uint j = i;
            while (j > 0u && _ConnectivityFacesRW.w[first + j - 1u] > face) {
                _ConnectivityFacesRW.w[first + j] = _ConnectivityFacesRW.w[first + j - 1u];
                --j;
            }
            _ConnectivityFacesRW.w[first + j] = face;
        }
    }
}
