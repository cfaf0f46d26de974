// Encoders and decoders of the visibility and G-buffer words (layout in
// shared/gbuffer.h).
#ifndef QEL_GBUFFER_GLSL
#define QEL_GBUFFER_GLSL
#include "shared/gbuffer.h"

// Emission past this is clamped, so that no surface encodes to the empty word.
const float kGBufferEmissionMax = 60000.0;

uint vbuffer_encode(uint instanceIndex, uint triangle) {
    return (instanceIndex << kVBufferTriangleBits) | (triangle & kVBufferTriangleMask);
}
uint vbuffer_instance(uint word) { return word >> kVBufferTriangleBits; }
uint vbuffer_triangle(uint word) { return word & kVBufferTriangleMask; }

vec2 gbuffer_octahedral(vec3 n) {
    n /= max(abs(n.x) + abs(n.y) + abs(n.z), 1e-20);
    vec2 p = n.xy;
    if (n.z < 0.0) p = (1.0 - abs(p.yx)) * vec2(p.x >= 0.0 ? 1.0 : -1.0, p.y >= 0.0 ? 1.0 : -1.0);
    return p * 0.5 + 0.5;
}

vec3 gbuffer_from_octahedral(vec2 e) {
    vec2 p = e * 2.0 - 1.0;
    vec3 n = vec3(p, 1.0 - abs(p.x) - abs(p.y));
    float t = max(-n.z, 0.0);
    n.x += n.x >= 0.0 ? -t : t;
    n.y += n.y >= 0.0 ? -t : t;
    return normalize(n);
}

uint gbuffer_unorm(float v, float scale) { return uint(clamp(v, 0.0, 1.0) * scale + 0.5); }

uvec2 gbuffer0_encode(vec3 albedo, vec3 normal, float roughness, float metalness) {
    uint x = gbuffer_unorm(albedo.r, 255.0) | (gbuffer_unorm(albedo.g, 255.0) << 8) |
             (gbuffer_unorm(albedo.b, 255.0) << 16) | (gbuffer_unorm(metalness, 255.0) << 24);
    vec2 o = gbuffer_octahedral(normal);
    uint y = gbuffer_unorm(o.x, float(kGBufferNormalMax)) |
             (gbuffer_unorm(o.y, float(kGBufferNormalMax)) << kGBufferNormalBits) |
             (gbuffer_unorm(roughness, 255.0) << 24);
    // A surface can never encode to the empty pattern: its normal bits would
    // have to be all ones, which the octahedral map reaches only at one corner.
    if (x == kGBufferEmpty && y == kGBufferEmpty) y &= ~1u;
    return uvec2(x, y);
}

bool gbuffer0_empty(uvec2 g) { return g.x == kGBufferEmpty && g.y == kGBufferEmpty; }
vec3 gbuffer0_albedo(uvec2 g) { return vec3(g.x & 255u, (g.x >> 8) & 255u, (g.x >> 16) & 255u) / 255.0; }
float gbuffer0_metalness(uvec2 g) { return float(g.x >> 24) / 255.0; }
float gbuffer0_roughness(uvec2 g) { return float(g.y >> 24) / 255.0; }
vec3 gbuffer0_normal(uvec2 g) {
    vec2 o = vec2(g.y & kGBufferNormalMax, (g.y >> kGBufferNormalBits) & kGBufferNormalMax) / float(kGBufferNormalMax);
    return gbuffer_from_octahedral(o);
}

// G-buffer 1: emitted radiance as shared-exponent RGB9E5 (layout in shared/gbuffer.h).
uint gbuffer1_encode(vec3 emission) {
    vec3 c = clamp(emission, vec3(0.0), vec3(kGBufferEmissionMax));
    float m = max(c.r, max(c.g, c.b));
    int e = max(-16, int(floor(log2(max(m, 1e-30))))) + 1;
    float scale = exp2(float(9 - e));
    uvec3 q = uvec3(min(c * scale + 0.5, vec3(511.0)));
    uint biased = uint(clamp(e + 15, 0, 31));
    return q.r | (q.g << 9) | (q.b << 18) | (biased << 27);
}

vec3 gbuffer1_emission(uint word) {
    if (word == kGBufferEmpty) return vec3(0.0);
    float scale = exp2(float(int(word >> 27) - 15 - 9));
    return vec3(word & 511u, (word >> 9) & 511u, (word >> 18) & 511u) * scale;
}

#endif
