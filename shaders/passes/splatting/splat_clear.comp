#version 460
#include "common.glsl"
// Resets the draw arguments: one indexed draw of six indices per splat, no
// splat yet. The buffer is its own count (word 5) and index list (words 8-13):
// a plain indirect draw after an indirect-count draw in the same command
// buffer reads the earlier draw's count on the software device.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) writeonly buffer type__IndirectBufferRW { uint v[]; } _IndirectBufferRW;

void main() {
    _IndirectBufferRW.v[0] = 6u;  // indices per instance
    _IndirectBufferRW.v[1] = 0u;  // instances: the visible splats
    _IndirectBufferRW.v[2] = 8u;  // first index
    _IndirectBufferRW.v[3] = 0u;  // vertex offset
    _IndirectBufferRW.v[4] = 0u;  // first instance
    _IndirectBufferRW.v[5] = 1u;  // one draw
    _IndirectBufferRW.v[6] = 0u;
    _IndirectBufferRW.v[7] = 0u;
    for (uint i = 0u; i < 6u; ++i) _IndirectBufferRW.v[8u + i] = i;
}
