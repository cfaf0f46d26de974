#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
// Resolves multisampled depth to the farthest of its samples (the least:
// depth is reversed): the depth resolve mode the software device does not
// offer.
layout(set = 0, binding = 0) uniform texture2DMS _DepthTextureMS;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    int samples = textureSamples(_DepthTextureMS);
    float d = texelFetch(_DepthTextureMS, p, 0).r;
    for (int s = 1; s < samples; ++s) d = min(d, texelFetch(_DepthTextureMS, p, s).r);
    gl_FragDepth = d;
}
