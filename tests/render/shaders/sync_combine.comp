#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
// Reads what the fragments wrote (colour target and storage image), writes a storage image.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D _ColorTexture;
layout(set = 0, binding = 1, rgba8ui) uniform readonly uimage2D _FragmentImage;
layout(set = 0, binding = 2, rgba8ui) uniform writeonly uimage2D _ComputeImageRW;
layout(push_constant) uniform Constants { uint width; uint height; } constants;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(constants.width) || p.y >= int(constants.height)) return;
    vec4 c = texelFetch(_ColorTexture, p, 0);
    uvec4 f = imageLoad(_FragmentImage, p);
    imageStore(_ComputeImageRW, p, uvec4(uint(c.g * 255.0 + 0.5), f.x, f.y, f.z));
}
