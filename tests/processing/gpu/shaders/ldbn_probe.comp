#version 460
#include "common.glsl"
// Writes ldbn_sample(pixel, s, d) for the pixels of a 16 x 16 block at
// (_Params.x0, _Params.y0), samples 0..3 and dimensions 0..11, at
// out[((y * 16 + x) * 4 + s) * 12 + d].
layout(local_size_x = 16, local_size_y = 16) in;

layout(set = 0, binding = 0) readonly buffer type__Rank1Buffer { float values[]; } _Rank1Buffer;
layout(set = 0, binding = 1) readonly buffer type__ScramblingKeyBuffer { uint values[]; } _ScramblingKeyBuffer;
layout(set = 0, binding = 2) readonly buffer type__LDBNOffsetBuffer { uint values[]; } _LDBNOffsetBuffer;
layout(set = 0, binding = 3) buffer type__OutputBufferRW { float values[]; } _OutputBufferRW;
layout(push_constant) uniform Constants { uint x0; uint y0; } pc;

#include "ldbn.glsl"

void main() {
    uvec2 local = gl_LocalInvocationID.xy;
    uvec2 pixel = uvec2(pc.x0, pc.y0) + local;
    for (uint s = 0u; s < 4u; ++s)
        for (uint d = 0u; d < 12u; ++d)
            _OutputBufferRW.values[((local.y * 16u + local.x) * 4u + s) * 12u + d] = ldbn_sample(pixel, s, d);
}
