#version 460
#include "common.glsl"
// Zeroes the four batch counters of the classification buffer.
layout(local_size_x = 4) in;

layout(set = 0, binding = 0) buffer type__ClassificationBufferRW { uint w[]; } _ClassificationBufferRW;

void main() { _ClassificationBufferRW.w[gl_LocalInvocationID.x] = 0u; }
