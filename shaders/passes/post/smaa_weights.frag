#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "view.glsl"
// Morphological anti-aliasing, second pass: for each edge of an edge pixel
// (the stencil lets only those through), the line it belongs to is searched
// to both ends, the pattern of crossing edges at the ends is read, and the
// area lookup texture gives the share each side of the line takes from the
// other. Output per pixel: red, green for the line above it (red: this pixel
// takes from above, green: the pixel above takes from this one); blue, alpha
// for the line on its left (blue: this pixel from the left, alpha: the left
// pixel from this one). The lookup textures are written by tools/smaa_textures.
layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) uniform texture2D _EdgeTexture;
layout(set = 0, binding = 3) uniform texture2D _AreaTexture;
layout(set = 0, binding = 4) uniform texture2D _SearchTexture;
layout(set = 0, binding = 5) uniform sampler _LinearSampler;
layout(location = 0) out vec4 outWeights;

const int kMaxSearchSteps = 16;  // two pixels each
const float kAreaPatch = 16.0;
const vec2 kAreaSize = vec2(160.0, 560.0);

ivec2 gMax;

// The line searches end at the camera's border as at the target's: past it
// the border pixels repeat, whatever the larger target holds there.
vec2 edges_bilinear(vec2 pixelPosition) {
    pixelPosition = clamp(pixelPosition, vec2(0.5), vec2(gMax) + 0.5);
    return textureLod(sampler2D(_EdgeTexture, _LinearSampler), pixelPosition * inv_render_size(_GlobalCB.g), 0.0).rg;
}
vec2 edges_at(ivec2 p) {
    if (any(lessThan(p, ivec2(0))) || any(greaterThan(p, gMax))) return vec2(0.0);
    return texelFetch(_EdgeTexture, p, 0).rg;
}

// Pixels the line runs on past the last two-pixel step; `e` is the last fetch
// as (crossing channel, line channel).
int search_delta(vec2 e, bool towardsEnd) {
    ivec2 v = ivec2(round(e * 32.0));
    int col = v.x + (towardsEnd ? 33 : 0);
    int row = 32 - v.y;
    if (row > 15 || col > 63) return 0;
    return int(round(texelFetch(_SearchTexture, ivec2(col, row), 0).r * (255.0 / 127.0)));
}

// Both searches start on the fetch that covers the pixel (or the next one)
// and its neighbour along the line, a quarter pixel off the nearer one and an
// eighth off the line's row; a fetch continues only while both pixels carry
// the line (> 0.8281) and neither has a crossing edge (exactly 0).
int line_start_x(ivec2 p) {
    vec2 at = vec2(p) + vec2(0.25, 0.375);
    vec2 e = vec2(0.0, 1.0);
    for (int i = 0; i < kMaxSearchSteps && e.g > 0.8281 && e.r == 0.0; ++i) {
        e = edges_bilinear(at);
        at.x -= 2.0;
    }
    int k = int(at.x + 1.75);
    return k + 1 - search_delta(e, false);
}
int line_end_x(ivec2 p) {
    vec2 at = vec2(p) + vec2(1.75, 0.375);
    vec2 e = vec2(0.0, 1.0);
    for (int i = 0; i < kMaxSearchSteps && e.g > 0.8281 && e.r == 0.0; ++i) {
        e = edges_bilinear(at);
        at.x += 2.0;
    }
    int j = int(at.x - 2.75);
    return j - 1 + search_delta(e, true);
}
int line_start_y(ivec2 p) {
    vec2 at = vec2(p) + vec2(0.375, 0.25);
    vec2 e = vec2(1.0, 0.0);
    for (int i = 0; i < kMaxSearchSteps && e.r > 0.8281 && e.g == 0.0; ++i) {
        e = edges_bilinear(at);
        at.y -= 2.0;
    }
    int k = int(at.y + 1.75);
    return k + 1 - search_delta(e.gr, false);
}
int line_end_y(ivec2 p) {
    vec2 at = vec2(p) + vec2(0.375, 1.75);
    vec2 e = vec2(1.0, 0.0);
    for (int i = 0; i < kMaxSearchSteps && e.r > 0.8281 && e.g == 0.0; ++i) {
        e = edges_bilinear(at);
        at.y += 2.0;
    }
    int j = int(at.y - 2.75);
    return j - 1 + search_delta(e.gr, true);
}

// End pattern: 3 when the crossing edge lies on the pixel's side of the line,
// 1 on the far side, 4 both, 0 none.
float end_pattern(float pixelSide, float farSide) { return 3.0 * pixelSide + farSide; }

vec2 area(vec2 distances, float e1, float e2) {
    vec2 texel = kAreaPatch * vec2(e1, e2) + sqrt(distances) + 0.5;
    return textureLod(sampler2D(_AreaTexture, _LinearSampler), texel / kAreaSize, 0.0).rg;
}

void main() {
    gMax = ivec2(camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex])) - 1;
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec2 e = edges_at(p);
    vec4 weights = vec4(0.0);
    if (e.g > 0.0) {
        // The line between this row and the one above.
        int x0 = line_start_x(p), x1 = line_end_x(p);
        float e1 = end_pattern(edges_at(ivec2(x0, p.y)).r, edges_at(ivec2(x0, p.y - 1)).r);
        float e2 = end_pattern(edges_at(ivec2(x1 + 1, p.y)).r, edges_at(ivec2(x1 + 1, p.y - 1)).r);
        weights.rg = area(vec2(p.x - x0, x1 - p.x), e1, e2);
    }
    if (e.r > 0.0) {
        // The line between this column and the one on the left.
        int y0 = line_start_y(p), y1 = line_end_y(p);
        float e1 = end_pattern(edges_at(ivec2(p.x, y0)).g, edges_at(ivec2(p.x - 1, y0)).g);
        float e2 = end_pattern(edges_at(ivec2(p.x, y1 + 1)).g, edges_at(ivec2(p.x - 1, y1 + 1)).g);
        weights.ba = area(vec2(p.y - y0, y1 - p.y), e1, e2);
    }
    outWeights = weights;
}
