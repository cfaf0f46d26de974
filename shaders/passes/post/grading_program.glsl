#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "view.glsl"
#include "shared/gpu_material.h"
#include "shared/gpu_env_map.h"
// Grades the view straight into the output target: one full-screen draw over
// the camera's area; the input may be larger than the camera. With
// QEL_GRADING_SKY the input is a multisampled view's resolved colour, and
// the program first puts the sky behind it by the view's coverage (only for
// cameras whose grading reads the input texel by texel).
layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) uniform texture2D _ColorTexture;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[];
layout(set = 1, binding = 1) uniform texture3D _BindlessTextures3D[];
layout(set = 1, binding = 2) uniform sampler _BindlessSamplers[];
layout(location = 0) out vec4 outColor;

#include "hdr_target.glsl"
#ifdef QEL_GRADING_SKY
layout(set = 0, binding = 4) uniform texture2D _CoverageTexture;
layout(set = 0, binding = 5) readonly buffer type__EnvMapDataBuffer { GpuEnvMap r[]; } _EnvMapDataBuffer;
#include "passes/sky/sky.glsl"
// As the composite would have left the texel in the view's colour.
vec3 grading_texel(ivec2 p) {
    float covered = texelFetch(_CoverageTexture, p, 0).r;
    return as_hdr_target(sky_behind(texelFetch(_ColorTexture, p, 0).rgb, covered, vec2(p) + 0.5));
}
#else
vec3 grading_texel(ivec2 p) { return texelFetch(_ColorTexture, p, 0).rgb; }
#endif
#include "passes/post/grading.glsl"

void main() {
    GpuCamera cam = _CameraBuffer.r[_GlobalCB.g.cameraIndex];
    // The graded image keeps the precision of the views' HDR format.
    outColor = vec4(as_hdr_target(grade(ivec2(gl_FragCoord.xy), cam, camera_size(cam))), 1.0);
}
