#version 460
#include "common.glsl"
// Starts both dispatches of the deformation passes empty.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) buffer type__IndirectArgsBufferRW { uint a[6]; } _IndirectArgsBufferRW;

void main() {
    _IndirectArgsBufferRW.a[0] = 0u;
    _IndirectArgsBufferRW.a[1] = 1u;
    _IndirectArgsBufferRW.a[2] = 1u;
    _IndirectArgsBufferRW.a[3] = 0u;
    _IndirectArgsBufferRW.a[4] = 1u;
    _IndirectArgsBufferRW.a[5] = 1u;
}
