#version 460
// Builds the light-space grid of one directional light's shadows
// (shared/gpu_shadow_grid.h) over every triangle of the scene's meshlet
// instances, which are the triangles of the top level's bottom levels.
// Six stages of one program, chosen by the push constant:
//   stage 0, kShadowGridClearInvocations invocations: the header (the
//            light's axes, empty bounds) and zero counts;
//   stage 1, one invocation per triangle slot: the corners in (u, v, h) and
//            the bounds of every outline;
//   stage 2, one per slot: count the triangles per cell;
//   stage 3, one group: each cell's first entry, and the counts back to zero;
//   stage 4, one per slot: list the triangles, counting again, each with
//            the height of its highest corner;
//   stage 5, one per cell, recorded by the first frame that reuses the
//            grid (moving scenes rebuild it every frame): sort each list by
//            that height, highest first.
// Where the lists would not fit the entries, the header names no light and
// the shading takes ray queries throughout.
#include "common.glsl"
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
#include "shared/gpu_light.h"
#include "passes/forward/shadow_grid.glsl"
layout(local_size_x = kShadowGridGroup) in;

layout(set = 0, binding = 0) readonly buffer type__VertexBuffer { GpuVertex v[]; } _VertexBuffer;
layout(set = 0, binding = 1) readonly buffer type__MeshletBuffer { uint w[]; } _MeshletBuffer;
layout(set = 0, binding = 2) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 3) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 4) readonly buffer type__LightBuffer { GpuLight r[]; } _LightBuffer;
layout(set = 0, binding = 5) buffer type__ShadowGridCellsRW { uint w[]; } _ShadowGridCellsRW;
layout(set = 0, binding = 6) buffer type__ShadowGridTrianglesRW { vec4 r[]; } _ShadowGridTrianglesRW;
layout(set = 0, binding = 7) buffer type__ShadowGridEntriesRW { uvec2 e[]; } _ShadowGridEntriesRW;
// Host-visible: the entries stage 3 found the lists need, for the next build's room.
layout(set = 0, binding = 8) writeonly buffer type__ShadowGridTotalRW { uint total; } _ShadowGridTotalRW;
layout(push_constant) uniform Constants {
    uint stage;
    uint light;     // the light's record; kShadowGridNoLight: an empty grid
    uint slots;     // triangle slots, 64 per meshlet instance
    uint capacity;  // entries the entry buffer holds
} pc;


const uint kCounts = kShadowGridHeaderWords;
const uint kFirsts = kShadowGridHeaderWords + kShadowGridCellCount;

shared uint boundsShared[4];

shared uint sums[kShadowGridGroup];

vec3 header_axis(uint k) {
    uint at = kShadowGridAxesWord + 4u * k;
    return uintBitsToFloat(uvec3(_ShadowGridCellsRW.w[at], _ShadowGridCellsRW.w[at + 1u], _ShadowGridCellsRW.w[at + 2u]));
}

// Worked out from the final bounds by every invocation after stage 1; stage 3
// writes the same for the shading.
vec4 header_mapping() {
    uint at = kShadowGridBoundsWord;
    return shadow_grid_mapping(uvec4(_ShadowGridCellsRW.w[at], _ShadowGridCellsRW.w[at + 1u],
                                     _ShadowGridCellsRW.w[at + 2u], _ShadowGridCellsRW.w[at + 3u]));
}

bool built() { return _ShadowGridCellsRW.w[kShadowGridLightWord] != kShadowGridNoLight; }

void write_header() {
    uint light = pc.light;
    vec3 h = vec3(0.0);
    if (light != kShadowGridNoLight) {
        if (light >= uint(_LightBuffer.r.length())) light = kShadowGridNoLight;
        else h = QEL_UNPACK_VEC3(_LightBuffer.r[light].direction);
        // The shading's own normalisation, so that its test of the light's
        // direction against the grid's is exact.
        if (dot(h, h) == 0.0) light = kShadowGridNoLight;
        else h = normalize(h);
    }
    vec3 helper = abs(h.y) < 0.9 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 u = normalize(cross(helper, h));
    vec3 v = cross(h, u);
    _ShadowGridCellsRW.w[kShadowGridLightWord] = light;
    _ShadowGridCellsRW.w[kShadowGridEntriesWord] = 0u;
    _ShadowGridCellsRW.w[kShadowGridSortedWord] = 0u;
    _ShadowGridCellsRW.w[kShadowGridBoundsWord] = 0xFFFFFFFFu;
    _ShadowGridCellsRW.w[kShadowGridBoundsWord + 1u] = 0xFFFFFFFFu;
    _ShadowGridCellsRW.w[kShadowGridBoundsWord + 2u] = 0u;
    _ShadowGridCellsRW.w[kShadowGridBoundsWord + 3u] = 0u;
    vec3 axes[3] = vec3[3](u, v, h);
    for (uint k = 0u; k < 3u; ++k)
        for (uint i = 0u; i < 3u; ++i) _ShadowGridCellsRW.w[kShadowGridAxesWord + 4u * k + i] = floatBitsToUint(axes[k][i]);
}

// Stage 1: the slot's corners in (u, v, h), and whether it has an outline.
bool project_slot(uint slot, out vec3 corners[3]) {
    uint instanceIndex = slot / kMeshletTriangleCount;
    uint triangle = slot % kMeshletTriangleCount;
    mat4 world = _EntityBuffer.r[_InstanceBuffer.r[instanceIndex].entityIndex].world;
    vec3 u = header_axis(0u), v = header_axis(1u), h = header_axis(2u);
    uint base = kMeshletWordCount * _InstanceBuffer.r[instanceIndex].meshletIndex + 3u * triangle;
    for (uint i = 0u; i < 3u; ++i) {
        // The position alone: the rest of the vertex is not needed here.
        vec3 w = (world * vec4(_VertexBuffer.v[_MeshletBuffer.w[base + i]].position, 1.0)).xyz;
        corners[i] = vec3(dot(w, u), dot(w, v), dot(w, h));
    }
    precise float area = (corners[1].x - corners[0].x) * (corners[2].y - corners[0].y) -
                         (corners[1].y - corners[0].y) * (corners[2].x - corners[0].x);
    // Corners that are not finite numbers (a caller's broken vertices) list
    // nothing: they would spoil the bounds of every other triangle.
    bool listed = area != 0.0 && !isnan(area) && !isinf(area);
    _ShadowGridTrianglesRW.r[3u * slot] = vec4(corners[0], uintBitsToFloat(instanceIndex));
    _ShadowGridTrianglesRW.r[3u * slot + 1u] = vec4(corners[1], uintBitsToFloat(triangle));
    _ShadowGridTrianglesRW.r[3u * slot + 2u] = vec4(corners[2], uintBitsToFloat(listed ? 1u : 0u));
    return listed;
}

// Stages 2 and 4: the fine cells the slot's bounds cover; false for a slot without outline.
bool slot_cells(uint slot, out ivec2 lo, out ivec2 hi, out vec3 corners[3]) {
    lo = ivec2(0);
    hi = ivec2(-1);
    vec4 c = _ShadowGridTrianglesRW.r[3u * slot + 2u];
    if (floatBitsToUint(c.w) == 0u) return false;
    corners[0] = _ShadowGridTrianglesRW.r[3u * slot].xyz;
    corners[1] = _ShadowGridTrianglesRW.r[3u * slot + 1u].xyz;
    corners[2] = c.xyz;
    vec4 mapping = header_mapping();
    lo = shadow_grid_cell(min(corners[0].xy, min(corners[1].xy, corners[2].xy)), mapping);
    hi = shadow_grid_cell(max(corners[0].xy, max(corners[1].xy, corners[2].xy)), mapping);
    return true;
}

void list_slot(uint slot, bool fill) {
    ivec2 lo, hi;
    vec3 corners[3];
    if (!slot_cells(slot, lo, hi, corners)) return;
    bool coarse = shadow_grid_coarse(lo, hi);
    uint top = floatBitsToUint(max(corners[0].z, max(corners[1].z, corners[2].z)));
    ivec2 step = coarse ? ivec2(kShadowGridCoarseSpan) : ivec2(1);
    if (coarse) {
        lo = lo / int(kShadowGridCoarseSpan) * int(kShadowGridCoarseSpan);
        hi = hi / int(kShadowGridCoarseSpan) * int(kShadowGridCoarseSpan);
    }
    for (int y = lo.y; y <= hi.y; y += step.y)
        for (int x = lo.x; x <= hi.x; x += step.x) {
            ivec2 cell = ivec2(x, y);
            uint index = coarse ? shadow_grid_coarse_index(cell) : shadow_grid_fine_index(cell);
            uint k = atomicAdd(_ShadowGridCellsRW.w[kCounts + index], 1u);
            if (fill) _ShadowGridEntriesRW.e[_ShadowGridCellsRW.w[kFirsts + index] + k] = uvec2(slot, top);
        }
}

// Stage 5: a cell's entries highest first, so that a ray stops reading them
// at the first one wholly below its start. Cells the rays skip stay as they are.
void sort_cell(uint cell) {
    uint count = _ShadowGridCellsRW.w[kCounts + cell];
    if (count < 2u || count > kShadowGridRayLimit) return;
    uint first = _ShadowGridCellsRW.w[kFirsts + cell];
    for (uint k = first + 1u; k < first + count; ++k) {
        uvec2 e = _ShadowGridEntriesRW.e[k];
        float top = uintBitsToFloat(e.y);
        uint j = k;
        while (j > first && uintBitsToFloat(_ShadowGridEntriesRW.e[j - 1u].y) < top) {
            _ShadowGridEntriesRW.e[j] = _ShadowGridEntriesRW.e[j - 1u];
            --j;
        }
        _ShadowGridEntriesRW.e[j] = e;
    }
}

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (pc.stage == 0u) {
        if (i == 0u) write_header();
        // Few invocations, many cells each: the dispatch costs more than the stores.
        if (pc.light != kShadowGridNoLight)
            for (uint c = i; c < kShadowGridCellCount; c += kShadowGridClearInvocations) _ShadowGridCellsRW.w[kCounts + c] = 0u;
        return;
    }
    if (!built()) return;
    if (pc.stage == 1u) {
        if (gl_LocalInvocationIndex < 4u) boundsShared[gl_LocalInvocationIndex] = gl_LocalInvocationIndex < 2u ? 0xFFFFFFFFu : 0u;
        barrier();
        vec3 corners[3];
        if (i < pc.slots && project_slot(i, corners)) {
            vec2 lo = min(corners[0].xy, min(corners[1].xy, corners[2].xy));
            vec2 hi = max(corners[0].xy, max(corners[1].xy, corners[2].xy));
            atomicMin(boundsShared[0], shadow_grid_ordered(lo.x));
            atomicMin(boundsShared[1], shadow_grid_ordered(lo.y));
            atomicMax(boundsShared[2], shadow_grid_ordered(hi.x));
            atomicMax(boundsShared[3], shadow_grid_ordered(hi.y));
        }
        barrier();
        if (gl_LocalInvocationIndex < 2u)
            atomicMin(_ShadowGridCellsRW.w[kShadowGridBoundsWord + gl_LocalInvocationIndex], boundsShared[gl_LocalInvocationIndex]);
        else if (gl_LocalInvocationIndex < 4u)
            atomicMax(_ShadowGridCellsRW.w[kShadowGridBoundsWord + gl_LocalInvocationIndex], boundsShared[gl_LocalInvocationIndex]);
        return;
    }
    if (pc.stage == 2u || pc.stage == 4u) {
        if (i < pc.slots) list_slot(i, pc.stage == 4u);
        return;
    }
    if (pc.stage == 5u) {
        // The shading reads the lists after the whole dispatch.
        if (i == 0u) _ShadowGridCellsRW.w[kShadowGridSortedWord] = 1u;
        if (i < kShadowGridCellCount) sort_cell(i);
        return;
    }
    // Stage 3, one group: the mapping for the shading, then each cell's first entry.
    const uint perThread = (kShadowGridCellCount + kShadowGridGroup - 1u) / kShadowGridGroup;
    uint t = gl_LocalInvocationIndex;
    uint first = t * perThread, end = min(first + perThread, kShadowGridCellCount);
    uint sum = 0u;
    for (uint c = first; c < end; ++c) sum += _ShadowGridCellsRW.w[kCounts + c];
    sums[t] = sum;
    barrier();
    if (t == 0u) {
        vec4 mapping = header_mapping();
        for (uint k = 0u; k < 4u; ++k) _ShadowGridCellsRW.w[kShadowGridMappingWord + k] = floatBitsToUint(mapping[k]);
        uint total = 0u;
        for (uint k = 0u; k < kShadowGridGroup; ++k) {
            uint s = sums[k];
            sums[k] = total;
            total += s;
        }
        _ShadowGridCellsRW.w[kShadowGridEntriesWord] = total;
        _ShadowGridTotalRW.total = total;
        if (total > pc.capacity) _ShadowGridCellsRW.w[kShadowGridLightWord] = kShadowGridNoLight;
    }
    barrier();
    uint at = sums[t];
    for (uint c = first; c < end; ++c) {
        uint n = _ShadowGridCellsRW.w[kCounts + c];
        _ShadowGridCellsRW.w[kFirsts + c] = at;
        _ShadowGridCellsRW.w[kCounts + c] = 0u;
        at += n;
    }
}
