#version 460
#include "common.glsl"
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform type__ParamsCB { uint base; uint count; } _ParamsCB;
layout(set = 0, binding = 1) buffer type__OutputBufferRW { uint values[]; } _OutputBufferRW;
layout(push_constant) uniform Constants { uint multiplier; } constants;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < _ParamsCB.count) _OutputBufferRW.values[i] = _ParamsCB.base + i * constants.multiplier;
}
