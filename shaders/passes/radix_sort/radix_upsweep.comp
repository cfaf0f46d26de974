#version 460
#include "common.glsl"
#include "passes/radix_sort/radix_sort.glsl"
// One group per partition: counts the partition's digits, stores the counts
// for the scan and adds them to the pass's global counts.
layout(local_size_x = 8) in;

layout(set = 0, binding = 0) readonly buffer type_b_sort { uint v[]; } b_sort;
layout(set = 0, binding = 1) buffer type_b_passHist { uint v[]; } b_passHist;
layout(set = 0, binding = 2) buffer type_b_globalHist { uint v[]; } b_globalHist;

#include "passes/radix_sort/radix_lane_counts.glsl"

void main() {
    uint lane = gl_LocalInvocationID.x;
    uint part = gl_WorkGroupID.x;
    uint first, last;
    count_lane_run(lane, part, first, last);
    for (uint d = lane; d < kRadix; d += kLanes) {
        uint c = 0u;
        for (uint l = 0u; l < kLanes; ++l) c += laneCounts[l * kRadix + d];
        b_passHist.v[pass_hist_index(d, part)] = c;
        if (c > 0u) atomicAdd(b_globalHist.v[pass_of() * kRadix + d], c);
    }
}
