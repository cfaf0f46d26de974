#version 460
#include "common.glsl"
#include "passes/splatting/splat_common.glsl"
// Turns the number of visible splats into the groups of the projection.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) readonly buffer type__IndirectBuffer { uint v[]; } _IndirectBuffer;
layout(set = 0, binding = 1) writeonly buffer type__IndirectBufferRW { uint v[]; } _IndirectBufferRW;

void main() {
    _IndirectBufferRW.v[0] = (_IndirectBuffer.v[1] + kSplatGroupSize - 1u) / kSplatGroupSize;
    _IndirectBufferRW.v[1] = 1u;
    _IndirectBufferRW.v[2] = 1u;
}
