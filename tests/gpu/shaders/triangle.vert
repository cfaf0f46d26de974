#version 460
#include "common.glsl"
// One triangle from the vertex index; it covers the left half of the target
// with a diagonal edge, so a multisampled resolve blends the edge pixels.
layout(set = 0, binding = 0) uniform type__DrawCB { vec4 color; } _DrawCB;

void main() {
    const vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0));
    gl_Position = vec4(corners[gl_VertexIndex % 3], 0.0, 1.0);
}
