#version 460
#include "common.glsl"
#include "env_map.glsl"
#include "ggx.glsl"
// One level i (1..6) of the prefiltered map: for the direction R of each texel,
// the radiance weighted by a GGX lobe of perceptual roughness i / 6 seen with
// n = v = R (the split-sum assumption):
//   P(R) = integral L(l) K(l) dl / integral K(l) dl,  K(l) = D(h) (n.l) / 4.
// Both integrals are estimated with multiple importance sampling (balance
// heuristic) of the GGX lobe and of the environment's distribution table, with
// blue-noise samples (the 256-sample keys) and lookups filtered by each
// sample's solid angle.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 1) uniform sampler _LinearSampler;
layout(set = 0, binding = 2) readonly buffer type__EnvMapCDFBuffer { uint words[]; } _EnvMapCDFBuffer;
layout(set = 0, binding = 3) buffer type__OutputH4BufferRW { uvec2 texels[]; } _OutputH4BufferRW;
layout(set = 0, binding = 4) readonly buffer type__Rank1Buffer { float values[]; } _Rank1Buffer;
layout(set = 0, binding = 5) readonly buffer type__ScramblingKeyBuffer { uint values[]; } _ScramblingKeyBuffer;
layout(set = 0, binding = 6) readonly buffer type__LDBNOffsetBuffer { uint values[]; } _LDBNOffsetBuffer;
layout(push_constant) uniform Constants { uint levelSize; uint level; uint firstTexel; } pc;

#include "ldbn.glsl"
#include "env_distribution.glsl"

// The map folds at its border: a texel's neighbour across an edge is the
// mirrored one, not the one the wrap sampler fetches from the far side. Keep
// lookups inside the outer texel centres of the coarser level they touch.
vec3 radiance_at(vec2 uv, float lod, int width) {
    float size = max(1.0, float(width >> int(ceil(lod))));
    uv = clamp(uv, vec2(0.5 / size), vec2(1.0 - 0.5 / size));
    return textureLod(sampler2D(_InputTexture, _LinearSampler), uv, lod).rgb;
}

void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= pc.levelSize || p.y >= pc.levelSize) return;
    vec3 n = octahedral_decode((vec2(p) + 0.5) / float(pc.levelSize));
    mat3 frame = frame_around(n);
    float roughness = float(pc.level) / float(kEnvMapMips - 1u);
    float alpha = max(roughness * roughness, 1e-3);

    int width = textureSize(sampler2D(_InputTexture, _LinearSampler), 0).x;
    float maxLod = float(textureQueryLevels(sampler2D(_InputTexture, _LinearSampler)) - 1);
    float texelSolidAngle = 4.0 * kPi / float(width * width);
    uint samples = pc.level == 1u ? 64u : (pc.level == 2u ? 128u : 256u);

    vec3 weighted = vec3(0.0);
    float weights = 0.0;
    for (uint s = 0u; s < samples; ++s) {
        // The GGX lobe.
        vec2 u = vec2(ldbn_sample(p, s, 0u), ldbn_sample(p, s, 1u));
        vec3 h = frame * ggx_sample_half(alpha, u);
        float nh = dot(n, h);
        vec3 l = 2.0 * nh * h - n;
        float nl = dot(n, l);
        if (nl > 0.0) {
            float pdfLobe = ggx_d(alpha, nh) * 0.25;
            float pdfEnv = env_pdf(0u, l);
            float w = nl * pdfLobe / (pdfLobe + pdfEnv);
            float lod = clamp(0.5 * log2(1.0 / (float(samples) * pdfLobe * texelSolidAngle)) - 1.0, 0.0, maxLod);
            weighted += w * radiance_at(octahedral_encode(l), lod, width);
            weights += w;
        }
        // The environment's distribution.
        vec2 uv;
        float pdfEnv;
        if (!env_sample(0u, vec2(ldbn_sample(p, s, 2u), ldbn_sample(p, s, 3u)), uv, pdfEnv)) continue;
        l = octahedral_decode(uv);
        nl = dot(n, l);
        if (nl <= 0.0) continue;
        h = normalize(n + l);
        float pdfLobe = ggx_d(alpha, dot(n, h)) * 0.25;
        float w = nl * pdfLobe / (pdfLobe + pdfEnv);
        float lod = clamp(0.5 * log2(1.0 / (float(samples) * pdfEnv * texelSolidAngle)) - 1.0, 0.0, maxLod);
        weighted += w * radiance_at(uv, lod, width);
        weights += w;
    }
    vec3 result = weights > 0.0 ? weighted / weights : vec3(0.0);
    _OutputH4BufferRW.texels[pc.firstTexel + p.y * pc.levelSize + p.x] = pack_half4(finite_radiance(result));
}
