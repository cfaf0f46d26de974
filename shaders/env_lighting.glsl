// Reads of an environment map record (shared/gpu_env_map.h): its scale, the
// rotation about the world up axis, and the diffuse radiance of its harmonics.
// Include after shared/gpu_env_map.h.
#ifndef QEL_ENV_LIGHTING_GLSL
#define QEL_ENV_LIGHTING_GLSL
#include "env_map.glsl"
#include "sh_basis.glsl"

// Multiplier times tint.
vec3 env_scale(GpuEnvMap e) {
    float multiplier = unpackHalf2x16(e.multiplierRotation).x;
    return multiplier * unpackUnorm4x8(e.tintParallax).rgb;
}

bool env_has_ibl(GpuEnvMap e) { return e.radianceTexture != 0xFFFFFFFFu && e.samplerSlot != 0xFFFFFFFFu; }

// A world direction in the map's own frame: the map is turned by its rotation
// about +Y, so the lookup turns the other way.
vec3 env_direction(GpuEnvMap e, vec3 d) {
    float angle = unpackHalf2x16(e.multiplierRotation).y;
    float c = cos(angle), s = sin(angle);
    return vec3(c * d.x - s * d.z, d.y, s * d.x + c * d.z);
}

float env_sh_half(GpuEnvMap e, uint index) {
    vec2 pair = unpackHalf2x16(e.sh[index >> 1u]);
    return (index & 1u) == 0u ? pair.x : pair.y;
}

// Radiance leaving a white Lambertian surface with world normal n (the
// irradiance over pi), unscaled.
vec3 env_diffuse(GpuEnvMap e, vec3 n) {
    float b[9];
    sh_basis(env_direction(e, n), b);
    vec3 sum = vec3(0.0);
    for (uint i = 0u; i < 9u; ++i)
        sum += b[i] * vec3(env_sh_half(e, 3u * i), env_sh_half(e, 3u * i + 1u), env_sh_half(e, 3u * i + 2u));
    return max(sum, vec3(0.0));
}

// Texture coordinate of a world direction in the radiance and prefiltered maps.
vec2 env_uv(GpuEnvMap e, vec3 d) { return octahedral_encode(env_direction(e, d)); }

#endif
