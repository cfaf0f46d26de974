#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "view.glsl"
#include "env_map.glsl"
// A debug view of the fast path tracer's noise: each covered pixel's
// luminance difference to its 3 x 3 neighbourhood, relative to the
// neighbourhood's mean, as a ramp from blue (settled) through green to red.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) uniform texture2D _SignalBuffer;
layout(set = 0, binding = 3) uniform texture2D _DepthTexture;
layout(set = 0, binding = 4, r11f_g11f_b10f) uniform writeonly image2D _HeatMapTextureRW;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex]));
    if (any(greaterThanEqual(p, size))) return;
    if (texelFetch(_DepthTexture, p, 0).r <= 0.0) {
        imageStore(_HeatMapTextureRW, p, vec4(0.0));
        return;
    }
    float sum = 0.0, sumSquares = 0.0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            float v = luminance(texelFetch(_SignalBuffer, clamp(p + ivec2(dx, dy), ivec2(0), size - 1), 0).rgb);
            sum += v;
            sumSquares += v * v;
        }
    float mean = sum / 9.0;
    float deviation = sqrt(max(sumSquares / 9.0 - mean * mean, 0.0)) / max(mean, 1e-4);
    float t = clamp(deviation * 4.0, 0.0, 1.0);
    vec3 ramp = t < 0.5 ? mix(vec3(0.0, 0.0, 1.0), vec3(0.0, 1.0, 0.0), t * 2.0)
                        : mix(vec3(0.0, 1.0, 0.0), vec3(1.0, 0.0, 0.0), t * 2.0 - 1.0);
    imageStore(_HeatMapTextureRW, p, vec4(ramp, 1.0));
}
