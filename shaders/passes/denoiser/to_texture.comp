#version 460
#include "common.glsl"
#include "passes/denoiser/denoiser_layout.glsl"
// Writes the filter's output image back into the view's colour.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 1) readonly buffer type__InputBuffer { float16_t values[]; } _InputBuffer;
layout(set = 0, binding = 2, r11f_g11f_b10f) uniform writeonly image2D _OutputTexture;

void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= _ConvertCB.width || p.y >= _ConvertCB.height) return;
    uint i = denoise_index(kDenoiseOutput, p);
    vec3 c = vec3(float(_InputBuffer.values[i]), float(_InputBuffer.values[i + 1u]), float(_InputBuffer.values[i + 2u]));
    imageStore(_OutputTexture, ivec2(p), vec4(max(c, vec3(0.0)), 1.0));
}
