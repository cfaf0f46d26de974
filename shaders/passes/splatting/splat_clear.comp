#version 460
#include "common.glsl"
// Resets the draw arguments: six vertices per splat, no splat yet.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) writeonly buffer type__IndirectBufferRW { uint v[]; } _IndirectBufferRW;

void main() {
    _IndirectBufferRW.v[0] = 6u;
    _IndirectBufferRW.v[1] = 0u;
    _IndirectBufferRW.v[2] = 0u;
    _IndirectBufferRW.v[3] = 0u;
}
