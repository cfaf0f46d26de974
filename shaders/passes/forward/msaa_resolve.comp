#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
// Resolves the multisampled forward targets. The multisampled colour is never
// cleared, so only samples that geometry covered (depth below the cleared
// 1.0) count: the colour is their average, and the coverage target holds the
// covered fraction (red) and whether any sample was covered (green). A pixel
// without coverage keeps its resolved colour, for the sky to fill.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2DMS _ColorTextureMS;
layout(set = 0, binding = 1) uniform texture2DMS _DepthTextureMS;
layout(set = 0, binding = 2, rg8) uniform writeonly image2D _CoverageTextureRW;
layout(set = 0, binding = 3, r11f_g11f_b10f) uniform writeonly image2D _ColorTextureRW;
layout(push_constant) uniform Constants { uint width; uint height; uint samples; } pc;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.width) || p.y >= int(pc.height)) return;
    // The targets' own count: modes the device lacks (2x, 8x) run at 4x,
    // whatever count the mode asked for.
    int samples = textureSamples(_ColorTextureMS);
    vec3 sum = vec3(0.0);
    int covered = 0;
    for (int s = 0; s < samples; ++s) {
        if (texelFetch(_DepthTextureMS, p, s).r < 1.0) {
            sum += texelFetch(_ColorTextureMS, p, s).rgb;
            ++covered;
        }
    }
    imageStore(_CoverageTextureRW, p, vec4(float(covered) / float(samples), covered > 0 ? 1.0 : 0.0, 0.0, 0.0));
    if (covered > 0) imageStore(_ColorTextureRW, p, vec4(sum / float(covered), 1.0));
}
