#version 460
#extension GL_EXT_nonuniform_qualifier : require
#include "common.glsl"
#include "view.glsl"
#include "shared/gpu_env_map.h"
// The environment behind the scene: each pixel left at the far plane shows
// the radiance of the view's environment map in that pixel's direction, or
// black when the view has none.
layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) readonly buffer type__EnvMapDataBuffer { GpuEnvMap r[]; } _EnvMapDataBuffer;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[];
layout(set = 1, binding = 1) uniform sampler _BindlessSamplers[];
layout(location = 0) out vec4 outColor;

#include "env_radiance.glsl"

void main() {
    vec3 dir = camera_ray_direction(_CameraBuffer.r[_GlobalCB.g.cameraIndex], gl_FragCoord.xy);
    vec3 radiance = vec3(0.0);
    int e = _GlobalCB.g.envMapIndex;
    if (e >= 0 && uint(e) < uint(_EnvMapDataBuffer.r.length()) && dot(dir, dir) > 0.0)
        radiance = env_radiance(_EnvMapDataBuffer.r[e], dir);
    outColor = vec4(radiance, 1.0);
}
