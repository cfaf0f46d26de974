#version 460
// sRGB frame in a buffer (packed RGB8, rows of width x 3 bytes) to NV12.
#include "common.glsl"

layout(set = 0, binding = 0) readonly buffer type__InputBuffer { uint words[]; } _InputBuffer;

uint input_byte(uint i) { return (_InputBuffer.words[i >> 2u] >> (8u * (i & 3u))) & 0xFFu; }

vec3 rgb_at(uint x, uint y);

#define QEL_NV12_PACKED_RGB8
#include "nv12.glsl"

void rgb4_at(uint p, out vec3 c[4]) {
    uint word = (p / 4u) * 3u;
    vec4 a = unpackUnorm4x8(_InputBuffer.words[word]);
    vec4 b = unpackUnorm4x8(_InputBuffer.words[word + 1u]);
    vec4 d = unpackUnorm4x8(_InputBuffer.words[word + 2u]);
    c[0] = a.xyz;
    c[1] = vec3(a.w, b.xy);
    c[2] = vec3(b.zw, d.x);
    c[3] = d.yzw;
}

vec3 rgb_at(uint x, uint y) {
    uint i = (y * constants.width + x) * 3u;
    return vec3(float(input_byte(i)), float(input_byte(i + 1u)), float(input_byte(i + 2u))) / 255.0;
}
