#version 460
#include "common.glsl"
// Empties the two sets of dispatch records of the indirect stage: four
// records (group counts x, y, z) each, x = 0 until a classification or a
// refinement counts its tiles in.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) buffer type__IndirectDispatchArgs0RW { uint w[]; } _IndirectDispatchArgs0RW;
layout(set = 0, binding = 1) buffer type__IndirectDispatchArgs1RW { uint w[]; } _IndirectDispatchArgs1RW;

void main() {
    for (uint i = 0u; i < 4u; ++i) {
        _IndirectDispatchArgs0RW.w[3u * i] = 0u;
        _IndirectDispatchArgs0RW.w[3u * i + 1u] = 1u;
        _IndirectDispatchArgs0RW.w[3u * i + 2u] = 1u;
        _IndirectDispatchArgs1RW.w[3u * i] = 0u;
        _IndirectDispatchArgs1RW.w[3u * i + 1u] = 1u;
        _IndirectDispatchArgs1RW.w[3u * i + 2u] = 1u;
    }
}
