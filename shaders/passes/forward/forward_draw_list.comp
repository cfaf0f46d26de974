#version 460
#include "common.glsl"
#include "shared/global_constants.h"
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "passes/batch/batch_layout.glsl"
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
// Three stages of one program, chosen by the push constant, over one buffer
// (words): the commands, 5 per draw, batch b's from command b * n on; the
// four draw counts at 20 n; then four per group of 256 slots, the group's
// heads per batch, turned by stage 1 into the heads in the batch before it.
//   stage 0, one invocation per slot: count each group's run heads per batch;
//   stage 1, one group: scan the counts over the groups, write the draw counts;
//   stage 2, one invocation per slot: each head writes its draw.
layout(local_size_x = 256) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 2) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 3) readonly buffer type__BatchIndirectionBuffer { uint i[]; } _BatchIndirectionBuffer;
layout(set = 0, binding = 4) readonly buffer type__BatchArgumentsBuffer { uint words[]; } _BatchArgumentsBuffer;
layout(set = 0, binding = 5) buffer type__DrawCommandsRW { uint words[]; } _DrawCommandsRW;
layout(push_constant) uniform Constants { uint stage; } pc;

const uint kGroupSize = 256u;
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
    _DrawCommandsRW.words[at + 2u] = kMeshletWordCount * s.meshlet;                         // first index
    _DrawCommandsRW.words[at + 3u] = 0u;                                                    // vertex offset
    _DrawCommandsRW.words[at + 4u] = slot;  // first instance: the indirection slot of the run's first meshlet
}

void main() {
    uint n = slot_count();
    if (pc.stage == 0u) count_heads(n);
    else if (pc.stage == 1u) scan_groups(n);
    else write_draws(n);
}
