// The Forward shading's reading of the sun's shadow grid (program 39,
// shared/gpu_shadow_grid.h): a ray towards the light the grid was built for
// is tested against the triangles listed in its start's fine and coarse
// cells alone, where the ray query would walk the scene's hierarchy.
#ifndef QEL_FORWARD_SHADOW_GRID_GLSL
#define QEL_FORWARD_SHADOW_GRID_GLSL
#include "passes/forward/shadow_grid.glsl"
#include "scene/scene_hit.glsl"

layout(set = 0, binding = 16) readonly buffer type__ShadowGridCells { uint w[]; } _ShadowGridCells;
layout(set = 0, binding = 17) readonly buffer type__ShadowGridTriangles { vec4 r[]; } _ShadowGridTriangles;
layout(set = 0, binding = 18) readonly buffer type__ShadowGridEntries { uvec2 e[]; } _ShadowGridEntries;

const uint kGridLit = 0u;
const uint kGridBlocked = 1u;
const uint kGridUnknown = 2u;  // the ray query tells

vec3 grid_axis(uint k) {
    uint at = kShadowGridAxesWord + 4u * k;
    return uintBitsToFloat(uvec3(_ShadowGridCells.w[at], _ShadowGridCells.w[at + 1u], _ShadowGridCells.w[at + 2u]));
}

// Whether the grid was built for light `light` shining along L (both
// normalise the record's direction alike).
bool grid_serves(uint light, vec3 L) {
    return _ShadowGridCells.w[kShadowGridLightWord] == light && all(equal(grid_axis(2u), L));
}

bool grid_list_blocks(uint cell, vec3 o, float reach, bool sorted) {
    uint first = _ShadowGridCells.w[kShadowGridHeaderWords + kShadowGridCellCount + cell];
    uint end = first + _ShadowGridCells.w[kShadowGridHeaderWords + cell];
    for (uint k = first; k < end; ++k) {
        // Sorted, highest first: what follows lies wholly below the start too.
        uvec2 entry = _ShadowGridEntries.e[k];
        if (sorted && uintBitsToFloat(entry.y) < o.z) break;
        uint slot = entry.x;
        vec4 a = _ShadowGridTriangles.r[3u * slot];
        vec4 b = _ShadowGridTriangles.r[3u * slot + 1u];
        vec4 c = _ShadowGridTriangles.r[3u * slot + 2u];
        vec2 bary;
        if (shadow_grid_meets(a.xyz, b.xyz, c.xyz, o, reach, bary) &&
            instance_blocks(floatBitsToUint(a.w), floatBitsToUint(b.w), bary))
            return true;
    }
    return false;
}

// Whether anything stops the ray from `origin` towards the grid's light
// within `reach`: kGridLit, kGridBlocked, or kGridUnknown where its cells
// list too many triangles.
uint grid_occlusion(vec3 origin, float reach) {
    vec3 o = vec3(dot(origin, grid_axis(0u)), dot(origin, grid_axis(1u)), dot(origin, grid_axis(2u)));
    uint at = kShadowGridMappingWord;
    vec4 mapping = uintBitsToFloat(uvec4(_ShadowGridCells.w[at], _ShadowGridCells.w[at + 1u],
                                         _ShadowGridCells.w[at + 2u], _ShadowGridCells.w[at + 3u]));
    ivec2 cell = shadow_grid_cell(o.xy, mapping);
    uint fine = shadow_grid_fine_index(cell);
    uint coarse = shadow_grid_coarse_index(cell);
    uint listed = _ShadowGridCells.w[kShadowGridHeaderWords + fine] + _ShadowGridCells.w[kShadowGridHeaderWords + coarse];
    if (listed > kShadowGridRayLimit) return kGridUnknown;
    bool sorted = _ShadowGridCells.w[kShadowGridSortedWord] != 0u;
    return grid_list_blocks(fine, o, reach, sorted) || grid_list_blocks(coarse, o, reach, sorted) ? kGridBlocked
                                                                                                 : kGridLit;
}

#endif
