#version 460
#include "common.glsl"
layout(set = 0, binding = 0) uniform type__DrawCB { vec4 color; } _DrawCB;
layout(location = 0) out vec4 outColor;

void main() { outColor = _DrawCB.color; }
