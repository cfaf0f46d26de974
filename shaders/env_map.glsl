// Parameterisation of the radiance map and reads of its distribution table.
//
// Radiance map: equal-area octahedral square over the sphere with +Y at its
// centre and -Y at its corners; uv (0, 0) is the top-left corner. Equal area:
// every texel of a level subtends 4 pi / size^2.
// Long-lat images: u = (atan2(z, x) + pi) / (2 pi), v = acos(y) / pi, so the
// top row is straight up (+Y).
#ifndef QEL_ENV_MAP_GLSL
#define QEL_ENV_MAP_GLSL

#include "env_map_layout.h"

const float kPi = 3.14159265358979;

// uv in [0, 1]^2 -> unit direction.
vec3 octahedral_decode(vec2 uv) {
    vec2 s = 2.0 * uv - 1.0;
    vec2 a = abs(s);
    float signedDistance = 1.0 - (a.x + a.y);
    float r = 1.0 - abs(signedDistance);
    float phi = (r == 0.0 ? 1.0 : (a.y - a.x) / r + 1.0) * (kPi / 4.0);
    float pole = sign(signedDistance) * (1.0 - r * r);
    float ring = r * sqrt(max(0.0, 2.0 - r * r));
    float c = cos(phi) * ring, d = sin(phi) * ring;
    c = s.x < 0.0 ? -c : c;
    d = s.y < 0.0 ? -d : d;
    return normalize(vec3(c, pole, d));
}

// Unit direction -> uv in [0, 1]^2.
vec2 octahedral_encode(vec3 dir) {
    vec3 a = abs(dir);
    float r = sqrt(max(0.0, 1.0 - a.y));
    float big = max(a.x, a.z), small = min(a.x, a.z);
    float phi = big == 0.0 ? 0.0 : atan(small / big) * (2.0 / kPi);
    if (a.x < a.z) phi = 1.0 - phi;
    float v = phi * r;
    float u = r - v;
    if (dir.y < 0.0) {
        float t = u;
        u = 1.0 - v;
        v = 1.0 - t;
    }
    u = dir.x < 0.0 ? -u : u;
    v = dir.z < 0.0 ? -v : v;
    return clamp(vec2(u, v) * 0.5 + 0.5, 0.0, 1.0);
}

vec2 longlat_uv(vec3 dir) {
    return vec2((atan(dir.z, dir.x) + kPi) / (2.0 * kPi), acos(clamp(dir.y, -1.0, 1.0)) / kPi);
}

// Largest finite half: radiance is clamped to it before it is stored.
const float kMaxHalf = 65504.0;

vec4 finite_radiance(vec3 c) {
    c = mix(c, vec3(0.0), isnan(c));
    c = clamp(c, vec3(0.0), vec3(kMaxHalf));
    return vec4(c, 1.0);
}

uvec2 pack_half4(vec4 v) { return uvec2(packHalf2x16(v.xy), packHalf2x16(v.zw)); }
vec4 unpack_half4(uvec2 v) { return vec4(unpackHalf2x16(v.x), unpackHalf2x16(v.y)); }

float luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

#endif
