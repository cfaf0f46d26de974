#version 460
#include "common.glsl"
#include "env_map.glsl"
// Completes the distribution table: the marginal CDF over the 128 rows from
// their weight sums, the total weight from the 64 cell totals, and zeros in
// the unused tail.
layout(local_size_x = 128) in;

layout(set = 0, binding = 0) buffer type__CDFBufferRW { uint words[]; } _CDFBufferRW;
layout(set = 0, binding = 1) buffer type__CellTotalsBufferRW { float totals[]; } _CellTotalsBufferRW;

shared float scan[128];

void main() {
    uint t = gl_LocalInvocationID.x;
    float row = uintBitsToFloat(_CDFBufferRW.words[kRowWeightWord + t]);
    scan[t] = row;
    barrier();
    for (uint stride = 1u; stride < 128u; stride *= 2u) {
        float add = t >= stride ? scan[t - stride] : 0.0;
        barrier();
        scan[t] += add;
        barrier();
    }
    float total = scan[127];
    float cdf = total > 0.0 ? scan[t] / total : float(t + 1u) / 128.0;
    if (t == 127u) cdf = 1.0;
    barrier();
    scan[t] = min(cdf, 1.0);
    barrier();
    if ((t & 1u) == 0u) _CDFBufferRW.words[kMarginalWord + t / 2u] = packHalf2x16(vec2(scan[t], scan[t + 1u]));
    if (t == 0u) {
        float sum = 0.0;
        for (uint i = 0u; i < 64u; ++i) sum += _CellTotalsBufferRW.totals[i];
        _CDFBufferRW.words[kTotalWeightWord] = floatBitsToUint(sum);
    }
    for (uint i = kZeroWord + t; i < kTableWords; i += 128u) _CDFBufferRW.words[i] = 0u;
}
