#version 460
#include "common.glsl"
#include "passes/radix_sort/radix_sort.glsl"
// One group per partition: counts the partition's digits, stores the counts
// for the scan and adds them to the pass's global counts.
layout(local_size_x = 256) in;

layout(set = 0, binding = 0) readonly buffer type_b_sort { uint v[]; } b_sort;
layout(set = 0, binding = 1) buffer type_b_passHist { uint v[]; } b_passHist;
layout(set = 0, binding = 2) buffer type_b_globalHist { uint v[]; } b_globalHist;

shared uint counts[kRadix];

void main() {
    uint t = gl_LocalInvocationID.x;
    uint part = gl_WorkGroupID.x;
    counts[t] = 0u;
    barrier();
    uint first = part * kPartitionSize;
    for (uint k = 0u; k < kKeysPerThread; ++k) {
        uint i = first + k * 256u + t;
        if (i < pc.count) atomicAdd(counts[digit_of(b_sort.v[i])], 1u);
    }
    barrier();
    uint c = counts[t];
    b_passHist.v[pass_hist_index(t, part)] = c;
    if (c > 0u) atomicAdd(b_globalHist.v[pass_of() * kRadix + t], c);
}
