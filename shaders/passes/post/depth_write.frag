#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
// Writes a single-channel float image into the bound depth target.
layout(set = 0, binding = 0) uniform texture2D _DepthTexture;

void main() {
    gl_FragDepth = texelFetch(_DepthTexture, ivec2(gl_FragCoord.xy), 0).r;
}
