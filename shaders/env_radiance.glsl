// Radiance of an environment-map record in a world direction: its radiance
// map (equal-area octahedral, env_map.glsl) turned about the world up axis by
// the record's rotation, times its multiplier and tint. Needs the bindless
// 2D textures and samplers declared as _BindlessTextures2D and
// _BindlessSamplers before inclusion.
#ifndef QEL_ENV_RADIANCE_GLSL
#define QEL_ENV_RADIANCE_GLSL

#include "env_map.glsl"
#include "shared/gpu_env_map.h"
#include "shared/gpu_material.h"

vec3 env_tint(GpuEnvMap e) {
    return vec3(e.tintParallax & 0xFFu, (e.tintParallax >> 8) & 0xFFu, (e.tintParallax >> 16) & 0xFFu) / 255.0;
}

// The map's own direction for a world direction: the environment turned by
// `rotation` shows the map's direction turned back.
vec3 env_map_direction(GpuEnvMap e, vec3 dir) {
    float a = -unpackHalf2x16(e.multiplierRotation).y;
    float c = cos(a), s = sin(a);
    return vec3(c * dir.x + s * dir.z, dir.y, -s * dir.x + c * dir.z);
}

vec3 env_radiance(GpuEnvMap e, vec3 dir) {
    if (e.radianceTexture == kGpuSlotNone || e.samplerSlot == kGpuSlotNone) return vec3(0.0);
    vec2 uv = octahedral_encode(env_map_direction(e, normalize(dir)));
    vec3 l = textureLod(sampler2D(_BindlessTextures2D[e.radianceTexture], _BindlessSamplers[e.samplerSlot]), uv, 0.0).rgb;
    return l * unpackHalf2x16(e.multiplierRotation).x * env_tint(e);
}

#endif
