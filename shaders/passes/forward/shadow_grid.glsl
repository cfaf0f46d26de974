// What building and reading the sun's shadow grid (shared/gpu_shadow_grid.h)
// share: the ordered words of the bounds, the mapping from (u, v) to cells,
// and the test of a ray up the light's column against one triangle.
#ifndef QEL_SHADOW_GRID_GLSL
#define QEL_SHADOW_GRID_GLSL
#include "shared/gpu_shadow_grid.h"

// Floats as words whose unsigned order is the floats' order.
uint shadow_grid_ordered(float f) {
    uint b = floatBitsToUint(f);
    return (b & 0x80000000u) != 0u ? ~b : b | 0x80000000u;
}

float shadow_grid_unordered(uint w) { return uintBitsToFloat((w & 0x80000000u) != 0u ? w & 0x7FFFFFFFu : ~w); }

// The fine cell of (u, v); mapping: the corner of cell (0, 0), then cells per unit.
// Rounding is monotonic, so a point inside a triangle's bounds maps inside
// the cells of those bounds.
// Any input, even one that is not a number, lands in the grid.
ivec2 shadow_grid_cell(vec2 uv, vec4 mapping) {
    vec2 at = max(floor((uv - mapping.xy) * mapping.zw), vec2(0.0));
    return ivec2(min(uvec2(min(at, vec2(float(kShadowGridSide)))), uvec2(kShadowGridSide - 1u)));
}

// The mapping from the bounds' ordered words (min u, min v, max u, max v);
// empty bounds put everything in cell (0, 0).
vec4 shadow_grid_mapping(uvec4 bounds) {
    if (bounds.x > bounds.z || bounds.y > bounds.w) return vec4(0.0);
    vec2 lo = vec2(shadow_grid_unordered(bounds.x), shadow_grid_unordered(bounds.y));
    vec2 hi = vec2(shadow_grid_unordered(bounds.z), shadow_grid_unordered(bounds.w));
    return vec4(lo, float(kShadowGridSide) / max(hi - lo, vec2(1e-30)));
}

uint shadow_grid_fine_index(ivec2 cell) { return uint(cell.y) * kShadowGridSide + uint(cell.x); }

uint shadow_grid_coarse_index(ivec2 cell) {
    uvec2 c = uvec2(cell) / kShadowGridCoarseSpan;
    return kShadowGridSide * kShadowGridSide + c.y * kShadowGridCoarseSide + c.x;
}

// Whether a triangle whose bounds cover fine cells lo .. hi is listed in the coarse cells.
bool shadow_grid_coarse(ivec2 lo, ivec2 hi) {
    ivec2 n = hi - lo + 1;
    return uint(n.x) * uint(n.y) > kShadowGridFineLimit;
}

// Whether the ray from o (u, v, h) up the light's column meets the triangle of
// corners a, b, c (u, v, h) at most `reach` above o; bary: the weights of b
// and c there. Edges count as inside, and the edge terms of two triangles
// sharing an edge are exact negatives of each other (no fused multiplies),
// so no ray slips between neighbours.
bool shadow_grid_meets(vec3 a, vec3 b, vec3 c, vec3 o, float reach, out vec2 bary) {
    bary = vec2(0.0);
    precise vec2 pa = a.xy - o.xy;
    precise vec2 pb = b.xy - o.xy;
    precise vec2 pc = c.xy - o.xy;
    precise float wa = pb.x * pc.y - pb.y * pc.x;
    precise float wb = pc.x * pa.y - pc.y * pa.x;
    precise float wc = pa.x * pb.y - pa.y * pb.x;
    bool inside = (wa >= 0.0 && wb >= 0.0 && wc >= 0.0) || (wa <= 0.0 && wb <= 0.0 && wc <= 0.0);
    float sum = wa + wb + wc;
    if (!inside || sum == 0.0) return false;
    bary = vec2(wb, wc) / sum;
    float above = a.z + (b.z - a.z) * bary.x + (c.z - a.z) * bary.y - o.z;
    return above >= 0.0 && above <= reach;
}

#endif
