#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "view.glsl"
#include "passes/post/post_common.glsl"
#include "passes/post/bilinear_inside.glsl"
// Fast approximate anti-aliasing: finds the local edge through luma contrast,
// walks along it to both ends, and re-samples the pixel bilinearly across the
// edge by the fraction the end points give; thin features also get a
// sub-pixel blend. Pixels below the contrast threshold are copied unchanged.
// Every read stays inside the camera's area, which may be smaller than the
// target: past its edge the camera's own border pixels repeat, as they would
// in a target of the camera's size.
layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) uniform texture2D _ColorTexture;
layout(location = 0) out vec4 outColor;

const float kEdgeThreshold = 0.125;
const float kEdgeThresholdMin = 0.0312;
const float kSubpixel = 0.75;
const int kSearchSteps = 12;
const float kStepScale[12] = float[](1.0, 1.0, 1.0, 1.0, 1.0, 1.5, 2.0, 2.0, 2.0, 2.0, 4.0, 8.0);

ivec2 gMax;
vec2 gSize;
vec3 fetch(ivec2 p) { return texelFetch(_ColorTexture, clamp(p, ivec2(0), gMax), 0).rgb; }
float luma_at(ivec2 p) { return perceptual_luma(fetch(p)); }
// Bilinear reads clamped to the centres of the camera's border pixels.
vec3 sample_uv(vec2 uv) { return bilinear_inside(_ColorTexture, uv * gSize, gMax); }
float luma_uv(vec2 uv) { return perceptual_luma(sample_uv(uv)); }

void main() {
    gMax = ivec2(camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex])) - 1;
    vec2 rcp = inv_render_size(_GlobalCB.g);
    gSize = vec2(_GlobalCB.g.renderWidth, _GlobalCB.g.renderHeight);
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec2 uv = gl_FragCoord.xy * rcp;
    vec3 centre = fetch(p);
    float m = perceptual_luma(centre);
    float n = luma_at(p + ivec2(0, -1)), s = luma_at(p + ivec2(0, 1));
    float w = luma_at(p + ivec2(-1, 0)), e = luma_at(p + ivec2(1, 0));
    float lo = min(m, min(min(n, s), min(w, e)));
    float hi = max(m, max(max(n, s), max(w, e)));
    float range = hi - lo;
    if (range < max(kEdgeThresholdMin, hi * kEdgeThreshold)) {
        outColor = vec4(centre, 1.0);
        return;
    }
    float nw = luma_at(p + ivec2(-1, -1)), ne = luma_at(p + ivec2(1, -1));
    float sw = luma_at(p + ivec2(-1, 1)), se = luma_at(p + ivec2(1, 1));

    // Sub-pixel aliasing: how far the centre stands out of its neighbourhood.
    float average = (2.0 * (n + s + w + e) + (nw + ne + sw + se)) / 12.0;
    float subpix = smoothstep(0.0, 1.0, clamp(abs(average - m) / range, 0.0, 1.0));
    subpix = subpix * subpix * kSubpixel;

    // A horizontal edge has its luma change from row to row.
    float horizontal = 2.0 * abs(n + s - 2.0 * m) + abs(ne + se - 2.0 * e) + abs(nw + sw - 2.0 * w);
    float vertical = 2.0 * abs(w + e - 2.0 * m) + abs(nw + ne - 2.0 * n) + abs(sw + se - 2.0 * s);
    bool isHorizontal = horizontal >= vertical;

    float luma1 = isHorizontal ? n : w;
    float luma2 = isHorizontal ? s : e;
    float gradient1 = luma1 - m, gradient2 = luma2 - m;
    bool steepest1 = abs(gradient1) >= abs(gradient2);
    float gradientScaled = 0.25 * max(abs(gradient1), abs(gradient2));
    float stepLength = isHorizontal ? rcp.y : rcp.x;
    float localAverage;
    if (steepest1) {
        stepLength = -stepLength;
        localAverage = 0.5 * (luma1 + m);
    } else {
        localAverage = 0.5 * (luma2 + m);
    }

    // Walk along the edge, half a pixel towards the other side, both ways.
    vec2 onEdge = uv;
    if (isHorizontal) onEdge.y += 0.5 * stepLength; else onEdge.x += 0.5 * stepLength;
    vec2 along = isHorizontal ? vec2(rcp.x, 0.0) : vec2(0.0, rcp.y);
    vec2 uv1 = onEdge - along, uv2 = onEdge + along;
    float end1 = luma_uv(uv1) - localAverage;
    float end2 = luma_uv(uv2) - localAverage;
    bool done1 = abs(end1) >= gradientScaled;
    bool done2 = abs(end2) >= gradientScaled;
    for (int i = 1; i < kSearchSteps && !(done1 && done2); ++i) {
        if (!done1) {
            uv1 -= along * kStepScale[i];
            end1 = luma_uv(uv1) - localAverage;
            done1 = abs(end1) >= gradientScaled;
        }
        if (!done2) {
            uv2 += along * kStepScale[i];
            end2 = luma_uv(uv2) - localAverage;
            done2 = abs(end2) >= gradientScaled;
        }
    }
    float distance1 = isHorizontal ? uv.x - uv1.x : uv.y - uv1.y;
    float distance2 = isHorizontal ? uv2.x - uv.x : uv2.y - uv.y;
    bool towards1 = distance1 < distance2;
    float nearest = min(distance1, distance2);
    float length = distance1 + distance2;
    float pixelOffset = 0.5 - nearest / length;
    // Only the end whose luma moves away from the centre's side bounds the span.
    bool centreSmaller = m < localAverage;
    bool consistent = ((towards1 ? end1 : end2) < 0.0) != centreSmaller;
    float offset = max(consistent ? pixelOffset : 0.0, subpix);

    vec2 finalUv = uv;
    if (isHorizontal) finalUv.y += offset * stepLength; else finalUv.x += offset * stepLength;
    outColor = vec4(sample_uv(finalUv), 1.0);
}
