#version 460
#include "common.glsl"
#include "passes/radix_sort/radix_sort.glsl"
// One group per partition: scatters the partition's keys and payloads to
// their places for this pass's digit. Stable: each lane walks its run in key
// order, and its place for a digit starts after the keys of that digit in
// lower digits, earlier partitions and the runs of lower lanes.
layout(local_size_x = 8) in;

layout(set = 0, binding = 0) readonly buffer type_b_passHist { uint v[]; } b_passHist;
layout(set = 0, binding = 1) readonly buffer type_b_globalHist { uint v[]; } b_globalHist;
layout(set = 0, binding = 2) readonly buffer type_b_sort { uint v[]; } b_sort;
layout(set = 0, binding = 3) readonly buffer type_b_sortPayload { uint v[]; } b_sortPayload;
layout(set = 0, binding = 4) writeonly buffer type_b_alt { uint v[]; } b_alt;
layout(set = 0, binding = 5) writeonly buffer type_b_altPayload { uint v[]; } b_altPayload;

#include "passes/radix_sort/radix_lane_counts.glsl"

void main() {
    uint lane = gl_LocalInvocationID.x;
    uint part = gl_WorkGroupID.x;
    uint first, last;
    count_lane_run(lane, part, first, last);

    // Each lane places eight digits: keys of lower digits (a running sum of
    // the global counts), this digit in earlier partitions, then lane by lane.
    uint lower = 0u;
    for (uint d = 0u; d < kRadix; ++d) {
        uint total = b_globalHist.v[pass_of() * kRadix + d];
        if (d % kLanes == lane) {
            uint place = lower + b_passHist.v[pass_hist_index(d, part)];
            for (uint l = 0u; l < kLanes; ++l) {
                uint c = laneCounts[l * kRadix + d];
                laneCounts[l * kRadix + d] = place;
                place += c;
            }
        }
        lower += total;
    }
    barrier();

    // Each lane walks its run in order, each key taking its digit's next place.
    for (uint i = first; i < last; ++i) {
        uint key = b_sort.v[i];
        uint slot = lane * kRadix + digit_of(key);
        uint dst = laneCounts[slot];
        laneCounts[slot] = dst + 1u;
        b_alt.v[dst] = key;
        b_altPayload.v[dst] = b_sortPayload.v[i];
    }
}
