#version 460
#include "common.glsl"
#include "shared/global_constants.h"
#include "shared/gpu_camera.h"
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/forward_dispatch.h"
#include "passes/batch/batch_layout.glsl"
#include "scene/mirrored_winding.glsl"
// Turns the batch pass's instanced draws into indexed draws over the meshlet
// words as indices, so the device transforms each vertex a meshlet shares once
// instead of once per corner. Slots next to each other in a batch whose
// meshlet instances and meshlets follow each other in one entity with one
// material become one draw (its fragments find their meshlet instance as the
// first one's plus the primitive index / 64):
// the software device pays about as much for each draw command as for a
// meshlet's worth of triangles. A run ends where the meshlet index is a
// multiple of kRunMeshlets, which bounds the walk that measures it.
//
// The draws index the view's own copy of the words, 192 per slot
// ("_ViewIndicesRW"; the scene's words where the copy would not fit one
// storage binding), in which the triangles this camera cannot see are
// collapsed to a point: wholly outside one side of the view, or facing away
// in the batches drawn with back faces culled. The rasteriser would drop them
// anyway, but the software device pays for each vertex and triangle it is
// given first. Triangles keep their places, so the fragments' primitive index
// still names them.
//
// Four stages of one program, chosen by the push constant, over one buffer
// (words): the commands, 5 per draw, batch b's from command b * n on; the
// four draw counts at 20 n; then four per group of 256 slots, the group's
// heads per batch, turned by stage 1 into the heads in the batch before it.
//   stage 0, one invocation per slot: count each group's run heads per batch;
//   stage 1, one group: scan the counts over the groups, write the draw counts;
//   stage 2, one invocation per slot: each head writes its draw;
//   stage 3, one invocation per triangle of a slot: the view's indices
//            (with each triangle's first corner a vertex of its own for
//            programs 101-103, forward_word_vertex.glsl).
layout(local_size_x = kForwardDrawListGroup) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 2) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 3) readonly buffer type__BatchIndirectionBuffer { uint i[]; } _BatchIndirectionBuffer;
layout(set = 0, binding = 4) readonly buffer type__BatchArgumentsBuffer { uint words[]; } _BatchArgumentsBuffer;
layout(set = 0, binding = 5) buffer type__DrawCommandsRW { uint words[]; } _DrawCommandsRW;
layout(set = 0, binding = 6) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 7) readonly buffer type__VertexBuffer { GpuVertex v[]; } _VertexBuffer;
layout(set = 0, binding = 8) readonly buffer type__MeshletBuffer { uint w[]; } _MeshletBuffer;
layout(set = 0, binding = 9) writeonly buffer type__ViewIndicesRW { uint w[]; } _ViewIndicesRW;
layout(push_constant) uniform Constants {
    uint stage;
    uint viewIndices;  // 1: the draws index the view's copy, by slot, whose triangles
                       // each have a first vertex of their own; 0: the scene's words
} pc;

const uint kGroupSize = kForwardDrawListGroup;
const uint kRunMeshlets = 64u;

shared uvec2 heads[kGroupSize];  // per batch, 16 bits each: b0 | b1 << 16, b2 | b3 << 16
shared uint chunkSums[kGroupSize * kBatchCount];

uint slot_count() { return min(_GlobalCB.g.instanceCount, uint(_InstanceBuffer.r.length())); }
uint counts_word(uint n) { return 5u * kBatchCount * n; }
uint partial_word(uint n, uint group, uint batch) { return counts_word(n) + kBatchCount * (1u + group) + batch; }

struct Slot {
    uint batch;  // kBatchCount: no batch holds the slot
    uint base;   // the batch's first slot
    uint instance;
    uint entity;
    uint meshlet;
    uint material;
    uint triangles;
};

Slot read_slot(uint slot) {
    Slot s;
    s.batch = kBatchCount;
    s.base = 0u;
    uint tail = uint(_BatchIndirectionBuffer.i.length()) - kBatchCount;
    for (uint b = 0u; b < kBatchCount; ++b) {
        uint base = _BatchIndirectionBuffer.i[tail + b];
        uint count = _BatchArgumentsBuffer.words[4u * b + 1u];
        if (slot >= base && slot - base < count) {
            s.batch = b;
            s.base = base;
        }
    }
    if (s.batch == kBatchCount) return s;
    s.instance = _BatchIndirectionBuffer.i[slot];
    GpuInstance instance = _InstanceBuffer.r[s.instance];
    GpuEntity entity = _EntityBuffer.r[instance.entityIndex];
    s.entity = instance.entityIndex;
    s.meshlet = instance.meshletIndex;
    s.material = instance.materialIndex;
    s.triangles = kMeshletTriangleCount;
    // Triangles past a dynamic mesh's active count are not drawn.
    if (entity.dynamic != 0u) {
        uint first = (s.instance - entity.firstInstance) * kMeshletTriangleCount;
        s.triangles = entity.activeTriangles > first ? min(entity.activeTriangles - first, kMeshletTriangleCount) : 0u;
    }
    return s;
}

// Whether slot s continues the draw of the slot before it, p.
bool continues(Slot p, Slot s) {
    return p.batch == s.batch && p.entity == s.entity && p.material == s.material && s.instance == p.instance + 1u &&
           s.meshlet == p.meshlet + 1u &&
           s.meshlet % kRunMeshlets != 0u && p.triangles == kMeshletTriangleCount && s.triangles > 0u;
}

bool is_head(uint slot, Slot s) {
    if (s.batch == kBatchCount || s.triangles == 0u) return false;
    return slot == s.base || !continues(read_slot(slot - 1u), s);
}

uvec2 one_hot(uint batch) { return uvec2(batch == 0u ? 1u : batch == 1u ? 0x10000u : 0u,
                                         batch == 2u ? 1u : batch == 3u ? 0x10000u : 0u); }
uint pick(uvec2 packed, uint batch) { return ((batch < 2u ? packed.x : packed.y) >> (16u * (batch & 1u))) & 0xFFFFu; }

void count_heads(uint n) {
    uint slot = gl_GlobalInvocationID.x;
    uint t = gl_LocalInvocationID.x;
    uvec2 mine = uvec2(0u);
    if (slot < n) {
        Slot s = read_slot(slot);
        if (is_head(slot, s)) mine = one_hot(s.batch);
    }
    heads[t] = mine;
    barrier();
    for (uint stride = kGroupSize / 2u; stride > 0u; stride /= 2u) {
        if (t < stride) heads[t] += heads[t + stride];
        barrier();
    }
    if (t < kBatchCount) _DrawCommandsRW.words[partial_word(n, gl_WorkGroupID.x, t)] = pick(heads[0], t);
}

void scan_groups(uint n) {
    uint groups = (n + kGroupSize - 1u) / kGroupSize;
    uint t = gl_LocalInvocationID.x;
    uint chunk = (groups + kGroupSize - 1u) / kGroupSize;
    uint first = min(t * chunk, groups), last = min(first + chunk, groups);
    for (uint b = 0u; b < kBatchCount; ++b) {
        uint sum = 0u;
        for (uint g = first; g < last; ++g) sum += _DrawCommandsRW.words[partial_word(n, g, b)];
        chunkSums[b * kGroupSize + t] = sum;
    }
    barrier();
    if (t < kBatchCount) {
        uint running = 0u;
        for (uint k = 0u; k < kGroupSize; ++k) {
            uint v = chunkSums[t * kGroupSize + k];
            chunkSums[t * kGroupSize + k] = running;
            running += v;
        }
        _DrawCommandsRW.words[counts_word(n) + t] = running;
    }
    barrier();
    for (uint b = 0u; b < kBatchCount; ++b) {
        uint running = chunkSums[b * kGroupSize + t];
        for (uint g = first; g < last; ++g) {
            uint w = partial_word(n, g, b);
            uint v = _DrawCommandsRW.words[w];
            _DrawCommandsRW.words[w] = running;
            running += v;
        }
    }
}

void write_draws(uint n) {
    uint slot = gl_GlobalInvocationID.x;
    uint t = gl_LocalInvocationID.x;
    Slot s;
    s.batch = kBatchCount;
    bool head = false;
    if (slot < n) {
        s = read_slot(slot);
        head = is_head(slot, s);
    }
    heads[t] = head ? one_hot(s.batch) : uvec2(0u);
    barrier();
    // Inclusive scan of the group's heads, all four batches at once.
    for (uint stride = 1u; stride < kGroupSize; stride *= 2u) {
        uvec2 add = t >= stride ? heads[t - stride] : uvec2(0u);
        barrier();
        heads[t] += add;
        barrier();
    }
    if (!head) return;
    uint rank = _DrawCommandsRW.words[partial_word(n, gl_WorkGroupID.x, s.batch)] + pick(heads[t], s.batch) - 1u;

    uint meshlets = 1u;
    uint triangles = s.triangles;
    Slot last = s;
    for (uint next = slot + 1u; next < n && meshlets < kRunMeshlets; ++next) {
        Slot following = read_slot(next);
        if (!continues(last, following)) break;
        triangles = following.triangles;
        last = following;
        ++meshlets;
    }
    uint at = 5u * (s.batch * n + rank);
    _DrawCommandsRW.words[at + 0u] = kMeshletWordCount * (meshlets - 1u) + 3u * triangles;  // index count
    _DrawCommandsRW.words[at + 1u] = 1u;                                                    // instance count
    _DrawCommandsRW.words[at + 2u] = kMeshletWordCount * (pc.viewIndices != 0u ? slot : s.meshlet);  // first index
    _DrawCommandsRW.words[at + 3u] = 0u;                                                    // vertex offset
    _DrawCommandsRW.words[at + 4u] = slot;  // first instance: the indirection slot of the run's first meshlet
}

// Clip position as the vertex program makes it.
vec4 clip_position(GpuCamera camera, GpuEntity e, uint vertex) {
    vec4 world = e.world * vec4(_VertexBuffer.v[vertex].position, 1.0);
    vec4 clip = camera.viewProjection * vec4(world.xyz - camera.position, 1.0);
    clip.y = -clip.y;
    return clip;
}

// Whether the rasteriser would draw nothing of the triangle. Unsure cases
// (a vertex behind the eye, a nearly edge-on triangle) are kept.
bool unseen(vec4 a, vec4 b, vec4 c, bool cullBackFaces) {
    vec3 xs = vec3(a.x, b.x, c.x), ys = vec3(a.y, b.y, c.y), zs = vec3(a.z, b.z, c.z), ws = vec3(a.w, b.w, c.w);
    if (all(greaterThan(xs, ws)) || all(lessThan(xs, -ws)) || all(greaterThan(ys, ws)) || all(lessThan(ys, -ws)) ||
        all(greaterThan(zs, ws)) || all(lessThan(zs, vec3(0.0))))
        return true;
    if (!cullBackFaces || any(lessThanEqual(ws, vec3(0.0)))) return false;
    vec2 p0 = a.xy / a.w, e1 = b.xy / b.w - p0, e2 = c.xy / c.w - p0;
    // Twice the signed area; the pipelines take counter-clockwise as front,
    // which in these coordinates is a negative area.
    float area = e1.x * e2.y - e2.x * e1.y;
    return area > 1e-5 * (dot(e1, e1) + dot(e2, e2));
}

void write_view_indices(uint n) {
    uint slot = gl_GlobalInvocationID.x / kMeshletTriangleCount;
    uint triangle = gl_GlobalInvocationID.x % kMeshletTriangleCount;
    if (slot >= n) return;
    Slot s = read_slot(slot);
    uint to = kMeshletWordCount * slot + 3u * triangle;
    if (s.batch == kBatchCount || triangle >= s.triangles) return;  // not drawn
    uint from = kMeshletWordCount * s.meshlet + 3u * triangle;
    uvec3 corners = uvec3(_MeshletBuffer.w[from], _MeshletBuffer.w[from + 1u], _MeshletBuffer.w[from + 2u]);
    GpuCamera camera = _CameraBuffer.r[_GlobalCB.g.cameraIndex];
    GpuEntity e = _EntityBuffer.r[s.entity];
    if (entity_mirrored(e)) corners = corners.xzy;
    bool cullBackFaces = (s.batch & 1u) == 0u;
    bool hidden = unseen(clip_position(camera, e, corners.x), clip_position(camera, e, corners.y),
                         clip_position(camera, e, corners.z), cullBackFaces);
    // The vertex past the scene's own that stands for this triangle's first
    // corner and carries its visibility word (forward_word_vertex.glsl).
    if (pc.viewIndices != 0u) corners.x = uint(_VertexBuffer.v.length()) + kMeshletTriangleCount * slot + triangle;
    if (hidden) corners = corners.xxx;
    _ViewIndicesRW.w[to] = corners.x;
    _ViewIndicesRW.w[to + 1u] = corners.y;
    _ViewIndicesRW.w[to + 2u] = corners.z;
}

void main() {
    uint n = slot_count();
    if (pc.stage == 0u) count_heads(n);
    else if (pc.stage == 1u) scan_groups(n);
    else if (pc.stage == 2u) write_draws(n);
    else write_view_indices(n);
}
