#version 460
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "common.glsl"
#include "passes/radix_sort/radix_sort.glsl"
// One group per digit: turns the digit's counts per partition into the
// number of keys with that digit in the partitions before each one. Each
// thread sums a contiguous run of partitions; one scan over the threads'
// sums (subgroup scans, then the subgroups' totals) places the runs, which
// the threads then rewrite in order. Two barriers whatever the count.
layout(local_size_x = 256) in;

layout(set = 0, binding = 0) buffer type_b_passHist { uint v[]; } b_passHist;

shared uint subgroupTotals[256];

void main() {
    uint t = gl_LocalInvocationID.x;
    uint digit = gl_WorkGroupID.x;
    uint per = (pc.partitions + 255u) / 256u;
    uint first = min(t * per, pc.partitions);
    uint last = min(first + per, pc.partitions);
    uint sum = 0u;
    for (uint p = first; p < last; ++p) sum += b_passHist.v[pass_hist_index(digit, p)];

    uint inclusive = subgroupInclusiveAdd(sum);
    if (gl_SubgroupInvocationID == gl_SubgroupSize - 1u) subgroupTotals[gl_SubgroupID] = inclusive;
    barrier();
    if (t == 0u) {
        uint running = 0u;
        for (uint s = 0u; s < gl_NumSubgroups; ++s) {
            uint total = subgroupTotals[s];
            subgroupTotals[s] = running;
            running += total;
        }
    }
    barrier();

    uint before = subgroupTotals[gl_SubgroupID] + inclusive - sum;
    for (uint p = first; p < last; ++p) {
        uint index = pass_hist_index(digit, p);
        uint count = b_passHist.v[index];
        b_passHist.v[index] = before;
        before += count;
    }
}
