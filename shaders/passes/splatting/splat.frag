#version 460
#include "common.glsl"
#include "passes/splatting/splat_common.glsl"
// The splat's gaussian weight at the pixel centre, premultiplied; the blend
// state lays it under what nearer splats left.
layout(location = 0) flat in vec2 inCenter;
layout(location = 1) flat in vec3 inConic;
layout(location = 2) flat in vec4 inColor;
layout(location = 0) out vec4 outColor;

void main() {
    vec2 d = gl_FragCoord.xy - inCenter;
    float power = -0.5 * (inConic.x * d.x * d.x + inConic.z * d.y * d.y) - inConic.y * d.x * d.y;
    float alpha = min(kMaxAlpha, inColor.a * exp(power));
    if (power > 0.0 || alpha < kMinAlpha) discard;
    outColor = vec4(inColor.rgb * alpha, alpha);
}
