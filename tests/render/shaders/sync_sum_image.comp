#version 460
#include "common.glsl"
// Reads the image the ray-generation program wrote into a buffer.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba8ui) uniform readonly uimage2D _FragmentImage;
layout(set = 0, binding = 1) buffer type__OutputBufferRW { uint values[]; } _OutputBufferRW;
layout(push_constant) uniform Constants { uint width; uint height; } constants;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(constants.width) || p.y >= int(constants.height)) return;
    uvec4 v = imageLoad(_FragmentImage, p);
    _OutputBufferRW.values[p.y * constants.width + p.x] = v.x + v.y + v.z + v.w;
}
