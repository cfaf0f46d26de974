#version 460
#include "common.glsl"
// Colour target and a storage image written by the same fragments.
layout(set = 0, binding = 0, rgba8ui) uniform writeonly uimage2D _FragmentImageRW;
layout(location = 0) out vec4 outColor;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    imageStore(_FragmentImageRW, p, uvec4(p.x, p.y, 7, 1));
    outColor = vec4(0.25, 0.5, 0.75, 1.0);
}
