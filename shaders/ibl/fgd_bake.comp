#version 460
#include "common.glsl"
#include "ggx.glsl"
// Pre-integrated split-sum terms of a GGX specular lobe (height-correlated
// Smith visibility). Texel (x, y): cos(theta_v) = (x + 0.5) / 64, perceptual
// roughness (y + 0.5) / 64, alpha = roughness^2. Stores (A, B) with
//   integral of f_spec(l) cos(theta_l) dl = F0 * A + B   (Schlick Fresnel).
// Hammersley points, importance-sampled from the GGX distribution of normals.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, rg16f) uniform writeonly image2D _PreIntegratedFGDTextureRW;

const uint kSamples = 1024u;

float radical_inverse(uint bits) {
    bits = (bits << 16u) | (bits >> 16u);
    bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
    bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
    bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
    bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
    return float(bits) * 2.3283064365386963e-10;
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    float nv = (float(p.x) + 0.5) / 64.0;
    float roughness = (float(p.y) + 0.5) / 64.0;
    float alpha = roughness * roughness;
    vec3 v = vec3(sqrt(1.0 - nv * nv), 0.0, nv);  // n = +z

    float a = 0.0, b = 0.0;
    for (uint i = 0u; i < kSamples; ++i) {
        vec2 u = vec2((float(i) + 0.5) / float(kSamples), radical_inverse(i));
        vec3 h = ggx_sample_half(alpha, u);
        float vh = dot(v, h);
        vec3 l = 2.0 * vh * h - v;
        float nl = l.z;
        if (nl <= 0.0 || vh <= 0.0) continue;
        float nh = h.z;
        // f cos / pdf with pdf = D nh / (4 vh) and f = D F V:  F V nl 4 vh / nh.
        float weight = smith_ggx_correlated_v(alpha, nv, nl) * nl * 4.0 * vh / nh;
        float fc = pow(1.0 - vh, 5.0);
        a += (1.0 - fc) * weight;
        b += fc * weight;
    }
    imageStore(_PreIntegratedFGDTextureRW, p, vec4(a / float(kSamples), b / float(kSamples), 0.0, 0.0));
}
