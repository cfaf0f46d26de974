#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "env_map.glsl"
// Rows of the distribution table (see env_map_layout.h): group g builds rows
// 2g and 2g + 1 of the 128 x 128 grid over level L of the radiance map. A cell's
// weight is the mean luminance of the level's texels inside it. Writes each
// row's conditional CDF and weight sum, and the two rows' sum as the group's
// cell total; the totals program then builds the marginal CDF.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 1) buffer type__CDFBufferRW { uint words[]; } _CDFBufferRW;
layout(set = 0, binding = 2) buffer type__CellTotalsBufferRW { float totals[]; } _CellTotalsBufferRW;
layout(push_constant) uniform Constants { uint level; } pc;

shared float scan[64];

float cell_weight(uvec2 cell, int size) {
    const int grid = int(kDistributionGrid);
    ivec2 first = ivec2(cell) * size / grid;
    ivec2 last = max(first + 1, (ivec2(cell) + 1) * size / grid);
    float sum = 0.0;
    for (int y = first.y; y < last.y; ++y)
        for (int x = first.x; x < last.x; ++x)
            sum += luminance(texelFetch(_InputTexture, ivec2(x, y), int(pc.level)).rgb);
    sum /= float((last.x - first.x) * (last.y - first.y));
    return isnan(sum) || isinf(sum) ? 0.0 : max(sum, 0.0);
}

void main() {
    uint t = gl_LocalInvocationID.x;
    int size = textureSize(_InputTexture, int(pc.level)).x;
    float groupTotal = 0.0;
    for (uint r = 0u; r < 2u; ++r) {
        uint y = gl_WorkGroupID.x * 2u + r;
        float w0 = cell_weight(uvec2(2u * t, y), size);
        float w1 = cell_weight(uvec2(2u * t + 1u, y), size);
        scan[t] = w0 + w1;
        barrier();
        for (uint stride = 1u; stride < 64u; stride *= 2u) {
            float add = t >= stride ? scan[t - stride] : 0.0;
            barrier();
            scan[t] += add;
            barrier();
        }
        float rowTotal = scan[63];
        float before = scan[t] - (w0 + w1);
        vec2 cdf = rowTotal > 0.0 ? vec2(before + w0, scan[t]) / rowTotal
                                  : vec2(float(2u * t + 1u), float(2u * t + 2u)) / float(kDistributionGrid);
        if (t == 63u) cdf.y = 1.0;
        _CDFBufferRW.words[kConditionalWord + y * 64u + t] = packHalf2x16(min(cdf, vec2(1.0)));
        if (t == 0u) _CDFBufferRW.words[kRowWeightWord + y] = floatBitsToUint(rowTotal);
        groupTotal += rowTotal;
        barrier();
    }
    if (t == 0u) _CellTotalsBufferRW.totals[gl_WorkGroupID.x] = groupTotal;
}
