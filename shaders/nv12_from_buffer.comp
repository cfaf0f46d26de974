#version 460
// sRGB frame in a buffer (packed RGB8, rows of width x 3 bytes) to NV12.
#include "common.glsl"

layout(set = 0, binding = 0) readonly buffer type__InputBuffer { uint words[]; } _InputBuffer;

uint input_byte(uint i) { return (_InputBuffer.words[i >> 2u] >> (8u * (i & 3u))) & 0xFFu; }

vec3 rgb_at(uint x, uint y);

#include "nv12.glsl"

vec3 rgb_at(uint x, uint y) {
    uint i = (y * constants.width + x) * 3u;
    return vec3(float(input_byte(i)), float(input_byte(i + 1u)), float(input_byte(i + 2u))) / 255.0;
}
