#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
// Copies a single-sampled depth target into a float buffer, row by row.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D _DepthTexture;
layout(set = 0, binding = 1) buffer type__DepthBufferRW { float d[]; } _DepthBufferRW;

void main() {
    ivec2 size = textureSize(_DepthTexture, 0);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, size))) return;
    _DepthBufferRW.d[p.y * size.x + p.x] = texelFetch(_DepthTexture, p, 0).r;
}
