#version 460
#include "common.glsl"
#include "passes/radix_sort/radix_sort.glsl"
// One group per digit: turns the digit's counts per partition into the
// number of keys with that digit in the partitions before each one.
layout(local_size_x = 256) in;

layout(set = 0, binding = 0) buffer type_b_passHist { uint v[]; } b_passHist;

shared uint sums[256];

void main() {
    uint t = gl_LocalInvocationID.x;
    uint digit = gl_WorkGroupID.x;
    uint carry = 0u;
    for (uint base = 0u; base < pc.partitions; base += 256u) {
        uint p = base + t;
        uint own = p < pc.partitions ? b_passHist.v[pass_hist_index(digit, p)] : 0u;
        sums[t] = own;
        barrier();
        for (uint step = 1u; step < 256u; step <<= 1) {
            uint add = t >= step ? sums[t - step] : 0u;
            barrier();
            sums[t] += add;
            barrier();
        }
        if (p < pc.partitions) b_passHist.v[pass_hist_index(digit, p)] = carry + sums[t] - own;
        carry += sums[255];
        barrier();
    }
}
