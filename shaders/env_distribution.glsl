// Sampling of an environment map's distribution table (env_map_layout.h) and
// its density. The table lies `base` words into "_EnvMapCDFBuffer", which the
// including program declares with the member `words`. Directions are the
// map's own (env_map_direction turns world ones into them); the density is in
// solid angle, which the turn keeps.
#ifndef QEL_ENV_DISTRIBUTION_GLSL
#define QEL_ENV_DISTRIBUTION_GLSL
#include "env_map.glsl"

float env_table_half(uint base, uint index) {
    vec2 pair = unpackHalf2x16(_EnvMapCDFBuffer.words[base + (index >> 1)]);
    return (index & 1u) == 0u ? pair.x : pair.y;
}

// First entry of the 128-entry inclusive CDF starting at half `first` that exceeds u.
uint env_search_cdf(uint base, uint first, float u) {
    uint lo = 0u, hi = kDistributionGrid - 1u;
    while (lo < hi) {
        uint mid = (lo + hi) / 2u;
        if (env_table_half(base, first + mid) > u) hi = mid; else lo = mid + 1u;
    }
    return lo;
}

float env_cdf_step(uint base, uint first, uint i) {
    return env_table_half(base, first + i) - (i == 0u ? 0.0 : env_table_half(base, first + i - 1u));
}

const uint kEnvMarginalHalf = kMarginalWord * 2u;

// Solid-angle density of the table at the map direction l.
float env_pdf(uint base, vec3 l) {
    uvec2 cell = min(uvec2(octahedral_encode(l) * float(kDistributionGrid)), uvec2(kDistributionGrid - 1u));
    float pRow = env_cdf_step(base, kEnvMarginalHalf, cell.y);
    float pColumn = env_cdf_step(base, cell.y * kDistributionGrid, cell.x);
    return pRow * pColumn * float(kDistributionGrid * kDistributionGrid) / (4.0 * kPi);
}

// A map direction drawn from the table with the uniform pair u (row, column);
// false for a cell without weight. The remainders of the two searches place the
// sample inside its cell.
bool env_sample(uint base, vec2 u, out vec2 uv, out float pdf) {
    uint row = env_search_cdf(base, kEnvMarginalHalf, u.x);
    float rowLow = row == 0u ? 0.0 : env_table_half(base, kEnvMarginalHalf + row - 1u);
    float pRow = env_table_half(base, kEnvMarginalHalf + row) - rowLow;
    uint first = row * kDistributionGrid;
    uint column = env_search_cdf(base, first, u.y);
    float columnLow = column == 0u ? 0.0 : env_table_half(base, first + column - 1u);
    float pColumn = env_table_half(base, first + column) - columnLow;
    if (pRow <= 0.0 || pColumn <= 0.0) return false;
    vec2 inCell = clamp(vec2((u.y - columnLow) / pColumn, (u.x - rowLow) / pRow), 0.0, 1.0);
    uv = (vec2(column, row) + inCell) / float(kDistributionGrid);
    pdf = pRow * pColumn * float(kDistributionGrid * kDistributionGrid) / (4.0 * kPi);
    return true;
}

#endif
