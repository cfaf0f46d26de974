// Image-based lighting of an environment-map record (shared/gpu_env_map.h):
// its scale, the diffuse radiance of its harmonics and the texture coordinate
// of a direction in its radiance and prefiltered maps. Needs the bindless
// arrays that env_radiance.glsl needs.
#ifndef QEL_ENV_LIGHTING_GLSL
#define QEL_ENV_LIGHTING_GLSL
#include "env_radiance.glsl"
#include "sh_basis.glsl"

// Multiplier times tint.
vec3 env_scale(GpuEnvMap e) { return unpackHalf2x16(e.multiplierRotation).x * env_tint(e); }

bool env_has_ibl(GpuEnvMap e) {
    return e.radianceTexture != kGpuSlotNone && e.prefilteredTexture != kGpuSlotNone && e.samplerSlot != kGpuSlotNone;
}

float env_sh_half(GpuEnvMap e, uint index) {
    vec2 pair = unpackHalf2x16(e.sh[index >> 1u]);
    return (index & 1u) == 0u ? pair.x : pair.y;
}

// Radiance leaving a white Lambertian surface with world normal n (the
// irradiance over pi), unscaled.
vec3 env_diffuse(GpuEnvMap e, vec3 n) {
    float b[9];
    sh_basis(env_map_direction(e, n), b);
    vec3 sum = vec3(0.0);
    for (uint i = 0u; i < 9u; ++i)
        sum += b[i] * vec3(env_sh_half(e, 3u * i), env_sh_half(e, 3u * i + 1u), env_sh_half(e, 3u * i + 2u));
    return max(sum, vec3(0.0));
}

// Texture coordinate of a world direction in the radiance and prefiltered maps.
vec2 env_uv(GpuEnvMap e, vec3 d) { return octahedral_encode(env_map_direction(e, d)); }

#endif
