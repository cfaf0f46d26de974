#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "gbuffer.glsl"
// Resolves the multisampled G-buffer 0. Integer words do not average: the
// first covered sample (depth above the cleared 0, reversed depth's far plane) speaks for the pixel, and
// a pixel without one holds the empty pattern. The coverage target holds the
// covered fraction (red) and whether any sample was covered (green).
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform utexture2DMS _GBuffer0TextureMS;
layout(set = 0, binding = 1) uniform texture2DMS _DepthTextureMS;
layout(set = 0, binding = 2, rg32ui) uniform writeonly uimage2D _GBuffer0TextureRW;
layout(set = 0, binding = 3, rg8) uniform writeonly image2D _CoverageTextureRW;
layout(push_constant) uniform Constants { uint width; uint height; uint samples; } pc;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.width) || p.y >= int(pc.height)) return;
    // The targets' own count: counts the device lacks run at 4.
    int samples = textureSamples(_DepthTextureMS);
    uvec2 first = uvec2(kGBufferEmpty);
    int covered = 0;
    for (int s = 0; s < samples; ++s) {
        if (texelFetch(_DepthTextureMS, p, s).r > 0.0) {
            if (covered == 0) first = texelFetch(_GBuffer0TextureMS, p, s).rg;
            ++covered;
        }
    }
    imageStore(_GBuffer0TextureRW, p, uvec4(first, 0u, 0u));
    imageStore(_CoverageTextureRW, p, vec4(float(covered) / float(samples), covered > 0 ? 1.0 : 0.0, 0.0, 0.0));
}
