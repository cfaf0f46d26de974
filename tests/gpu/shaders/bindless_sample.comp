#version 460
#include "common.glsl"
// Reads texel (0, 0) of the texture picked by the push constant out of a
// 512-entry array of which only a few entries are written.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) buffer type__OutputBufferRW { vec4 values[]; } _OutputBufferRW;
layout(set = 0, binding = 1) uniform sampler _PointSampler;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures[512];
layout(push_constant) uniform Constants { uint index; } constants;

void main() {
    _OutputBufferRW.values[0] = textureLod(sampler2D(_BindlessTextures[constants.index], _PointSampler), vec2(0.25), 0.0);
}
