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

#include "passes/sky/sky.glsl"

void main() { outColor = vec4(sky_radiance(gl_FragCoord.xy), 1.0); }
