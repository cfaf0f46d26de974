#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
// Copies the graded image into the output target, texel for pixel.
layout(set = 0, binding = 0) uniform texture2D _ColorTexture;
layout(location = 0) out vec4 outColor;

void main() {
    outColor = vec4(texelFetch(_ColorTexture, ivec2(gl_FragCoord.xy), 0).rgb, 1.0);
}
