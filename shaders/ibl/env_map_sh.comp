#version 460
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#include "common.glsl"
#include "env_map.glsl"
#include "sh_basis.glsl"
// Nine diffuse spherical-harmonics coefficients (RGB) of the radiance map, in
// the engine's basis order: the projection of the radiance, each band scaled by
// the clamped-cosine convolution over pi (1, 2/3, 1/4), so that
//   sum_i c_i B_i(n)
// is the radiance leaving a white Lambertian surface with normal n. The
// projection is a quadrature over the texels of the level of side <= 64, each of
// solid angle 4 pi / side^2 (equal-area map): a constant environment L gives
// c_0 = L sqrt(4 pi) exactly. The distribution table is not needed for it.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 1) uniform sampler _LinearSampler;
layout(set = 0, binding = 2) readonly buffer type__EnvMapCDFBuffer { uint words[]; } _EnvMapCDFBuffer;
layout(set = 0, binding = 3) buffer type__OutputH3BufferRW { float16_t values[]; } _OutputH3BufferRW;

shared vec3 partial[64][9];


void main() {
    uint t = gl_LocalInvocationID.x;
    int levels = textureQueryLevels(sampler2D(_InputTexture, _LinearSampler));
    int width = textureSize(sampler2D(_InputTexture, _LinearSampler), 0).x;
    int level = 0;
    while (level + 1 < levels && max(1, width >> level) > 64) ++level;
    int size = textureSize(sampler2D(_InputTexture, _LinearSampler), level).x;

    vec3 sum[9];
    for (int i = 0; i < 9; ++i) sum[i] = vec3(0.0);
    uint count = uint(size * size);
    for (uint k = t; k < count; k += 64u) {
        ivec2 p = ivec2(k % uint(size), k / uint(size));
        vec3 radiance = texelFetch(sampler2D(_InputTexture, _LinearSampler), p, level).rgb;
        float b[9];
        sh_basis(octahedral_decode((vec2(p) + 0.5) / float(size)), b);
        for (int i = 0; i < 9; ++i) sum[i] += radiance * b[i];
    }
    for (int i = 0; i < 9; ++i) partial[t][i] = sum[i];
    barrier();
    if (t < 9u) {
        vec3 total = vec3(0.0);
        for (uint k = 0u; k < 64u; ++k) total += partial[k][t];
        float band = t == 0u ? 1.0 : (t < 4u ? 2.0 / 3.0 : 0.25);
        total *= band * 4.0 * kPi / float(count);
        total = clamp(total, vec3(-kMaxHalf), vec3(kMaxHalf));
        for (uint c = 0u; c < 3u; ++c) _OutputH3BufferRW.values[3u * t + c] = float16_t(total[c]);
    }
}
