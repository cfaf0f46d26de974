#version 460
#include "common.glsl"
#include "view.glsl"
#include "passes/post/post_common.glsl"
// Morphological anti-aliasing, first pass: luma edges. Red marks an edge
// between the pixel and its left neighbour, green one with the neighbour
// above. A weaker edge next to a much stronger one is dropped (local contrast
// adaptation). Pixels without edges are discarded, so the stencil that this
// pass sets marks the edge pixels for the weight pass.
layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) uniform texture2D _ColorTexture;
layout(set = 0, binding = 3) uniform sampler _PointSampler;
layout(location = 0) out vec4 outEdges;

const float kThreshold = 0.1;
const float kLocalContrast = 2.0;

ivec2 gMax;
float luma(ivec2 p) {
    p = clamp(p, ivec2(0), gMax);
    return perceptual_luma(textureLod(sampler2D(_ColorTexture, _PointSampler), (vec2(p) + 0.5) * inv_render_size(_GlobalCB.g), 0.0).rgb);
}

void main() {
    gMax = ivec2(camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex])) - 1;
    ivec2 p = ivec2(gl_FragCoord.xy);
    float l = luma(p);
    float left = luma(p + ivec2(-1, 0)), top = luma(p + ivec2(0, -1));
    vec2 delta = abs(l - vec2(left, top));
    // The first column and row have no neighbour to differ from.
    if (p.x == 0) delta.x = 0.0;
    if (p.y == 0) delta.y = 0.0;
    vec2 edges = step(kThreshold, delta);
    if (edges.x + edges.y == 0.0) discard;

    float right = luma(p + ivec2(1, 0)), bottom = luma(p + ivec2(0, 1));
    float leftLeft = luma(p + ivec2(-2, 0)), topTop = luma(p + ivec2(0, -2));
    vec2 around = max(abs(l - vec2(right, bottom)), abs(vec2(left, top) - vec2(leftLeft, topTop)));
    float strongest = max(max(around.x, around.y), max(delta.x, delta.y));
    edges *= step(strongest, kLocalContrast * delta);
    if (edges.x + edges.y == 0.0) discard;
    outEdges = vec4(edges, 0.0, 1.0);
}
