#version 460
#include "common.glsl"
// Five resources bound by name: out[i] = a[i] + b[i] + bias, also stored as a texel.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform type__ParamsCB { uint bias; uint count; uint width; } _ParamsCB;
layout(set = 0, binding = 1) readonly buffer type__InputBufferA { uint values[]; } _InputBufferA;
layout(set = 0, binding = 2) readonly buffer type__InputBufferB { uint values[]; } _InputBufferB;
layout(set = 0, binding = 3) buffer type__OutputBufferRW { uint values[]; } _OutputBufferRW;
layout(set = 0, binding = 4, rgba8ui) uniform writeonly uimage2D _OutputTextureRW;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= _ParamsCB.count) return;
    uint v = _InputBufferA.values[i] + _InputBufferB.values[i] + _ParamsCB.bias;
    _OutputBufferRW.values[i] = v;
    imageStore(_OutputTextureRW, ivec2(i % _ParamsCB.width, i / _ParamsCB.width), uvec4(v & 0xFF, 1, 2, 3));
}
