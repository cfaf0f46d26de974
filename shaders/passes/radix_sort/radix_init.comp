#version 460
#include "common.glsl"
// Clears the global digit counts of all four passes.
layout(local_size_x = 256) in;

layout(set = 0, binding = 0) buffer type_b_globalHist { uint v[]; } b_globalHist;

void main() {
    for (uint i = gl_LocalInvocationID.x; i < 1024u; i += 256u) b_globalHist.v[i] = 0u;
}
