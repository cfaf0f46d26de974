#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "passes/denoiser/denoiser_layout.glsl"
#include "gbuffer.glsl"
// Packs the view's radiance and the albedo and normal of its G-buffer 0 into
// the denoiser's data buffer. Pixels without geometry hold the sky (or
// nothing) in their colour: as the filter asks of pixels that see only the
// environment, their albedo is that colour clamped to [0, 1] and their
// normal zero.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 1) uniform texture2D _InputTexture;
layout(set = 0, binding = 2) uniform utexture2D _GBuffer0Texture;
layout(set = 0, binding = 3) buffer type__OutputBuffer { float16_t values[]; } _OutputBuffer;

void store(uint image, uvec2 p, vec3 v) {
    uint i = denoise_index(image, p);
    v = clamp(mix(v, vec3(0.0), isnan(v)), vec3(-65504.0), vec3(65504.0));
    _OutputBuffer.values[i] = float16_t(v.x);
    _OutputBuffer.values[i + 1u] = float16_t(v.y);
    _OutputBuffer.values[i + 2u] = float16_t(v.z);
}

void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= _ConvertCB.width || p.y >= _ConvertCB.height) return;
    vec3 colour = texelFetch(_InputTexture, ivec2(p), 0).rgb;
    store(kDenoiseColor, p, colour);
    uvec2 g = texelFetch(_GBuffer0Texture, ivec2(p), 0).xy;
    vec3 albedo = clamp(mix(colour, vec3(0.0), isnan(colour)), vec3(0.0), vec3(1.0)), normal = vec3(0.0);
    if (!gbuffer0_empty(g)) {
        albedo = gbuffer0_albedo(g);
        normal = gbuffer0_normal(g);
    }
    store(kDenoiseAlbedo, p, albedo);
    store(kDenoiseNormal, p, normal);
}
