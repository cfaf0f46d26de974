// Per-tile environment distribution (layout in fpt_tile_cdf_layout.glsl): one
// group per listed tile, one invocation per pixel and then per cell. A cell's
// radiance comes from the environment's own distribution table (the weights
// of its 16 x 16 block of the 128 x 128 grid); it is weighted by how much the
// mean normal of the tile's covered pixels faces it.
#include "common.glsl"
#include "view.glsl"
#include "env_map.glsl"
#include "shared/gpu_env_map.h"
#include "shared/gpu_material.h"
#ifdef QEL_FPT_MS
#define QEL_FPT_NO_VISIBILITY
#define QEL_FPT_COVERAGE
#endif
#define QEL_FPT_GBUFFER0
#include "passes/fast_path_tracer/fpt_targets.glsl"
#include "passes/fast_path_tracer/fpt_tile_cdf_layout.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
#ifdef QEL_FPT_MS
layout(set = 0, binding = 1) uniform texture2DMS _DepthTextureMS;
#else
layout(set = 0, binding = 1) uniform texture2D _DepthTexture;
#endif
layout(set = 0, binding = 2) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 3) readonly buffer type__EnvMapDataBuffer { GpuEnvMap r[]; } _EnvMapDataBuffer;
layout(set = 0, binding = 4) readonly buffer type__EnvMapCDFBuffer { uint w[]; } _EnvMapCDFBuffer;
layout(set = 0, binding = 5) readonly buffer type__TileBuffer { uint t[]; } _TileBuffer;
layout(set = 0, binding = 6) buffer type__TileCDFBufferRW { uint w[]; } _TileCDFBufferRW;
layout(push_constant) uniform Constants { uint tilesX; } pc;

shared vec3 normals[64];
shared float weights[64];

float table_half(uint word, uint k) {
    vec2 pair = unpackHalf2x16(_EnvMapCDFBuffer.w[word + k / 2u]);
    return (k & 1u) == 0u ? pair.x : pair.y;
}

// The environment's weight over grid columns [x0, x0 + 16) of rows [y0, y0 + 16).
float block_weight(uint table, uint x0, uint y0) {
    float sum = 0.0;
    for (uint y = y0; y < y0 + 16u; ++y) {
        uint row = table + kConditionalWord + y * (kDistributionGrid / 2u);
        float share = table_half(row, x0 + 15u) - (x0 == 0u ? 0.0 : table_half(row, x0 - 1u));
        sum += uintBitsToFloat(_EnvMapCDFBuffer.w[table + kRowWeightWord + y]) * max(share, 0.0);
    }
    return sum;
}

void main() {
    uint tile = _TileBuffer.t[gl_WorkGroupID.x];
    uint k = gl_LocalInvocationIndex;
    ivec2 p = ivec2(uvec2(tile % pc.tilesX, tile / pc.tilesX) * 8u + gl_LocalInvocationID.xy);
    vec3 n = vec3(0.0);
    uvec2 size = camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex]);
    if (all(lessThan(uvec2(p), size))) {
#ifdef QEL_FPT_MS
        for (int s = 0; s < textureSamples(_GBuffer0TextureMS); ++s) {
            uvec2 g = target_gbuffer0(p, s);
            if (!gbuffer0_empty(g)) n += gbuffer0_normal(g);
        }
#else
        if (target_visibility(p, 0) != kVBufferEmpty) n = gbuffer0_normal(target_gbuffer0(p, 0));
#endif
    }
    normals[k] = n;
    barrier();

    vec3 mean = vec3(0.0);
    for (uint i = 0u; i < 64u; ++i) mean += normals[i];
    float weight = 0.0;
    int index = _GlobalCB.g.envMapIndex;
    if (index >= 0 && uint(index) < uint(_EnvMapDataBuffer.r.length())) {
        GpuEnvMap e = _EnvMapDataBuffer.r[index];
        uint table = e.cdfSlot * (kEnvMapCdfStride / 4u);
        if (e.radianceTexture != kGpuSlotNone && e.cdfSlot != kGpuSlotNone &&
            table + kTableWords <= uint(_EnvMapCDFBuffer.w.length())) {
            uvec2 cell = uvec2(k % kTileCdfSide, k / kTileCdfSide);
            weight = block_weight(table, cell.x * 16u, cell.y * 16u);
            // The mean normal in the map's own frame (turned back by the map's rotation).
            float a = -unpackHalf2x16(e.multiplierRotation).y;
            float c = cos(a), s = sin(a);
            vec3 m = dot(mean, mean) > 0.0 ? normalize(mean) : vec3(0.0);
            m = vec3(c * m.x + s * m.z, m.y, -s * m.x + c * m.z);
            vec3 centre = octahedral_decode((vec2(cell) + 0.5) / float(kTileCdfSide));
            weight *= max(dot(m, centre), 0.0) + 0.25;
            weight = isnan(weight) || isinf(weight) ? 0.0 : weight;
        }
    }
    weights[k] = weight;
    barrier();
    if (k == 0u) {
        float total = 0.0;
        for (uint i = 0u; i < 64u; ++i) total += weights[i];
        // A floor keeps every cell reachable whatever the halves round to.
        float floorWeight = total * 1e-3;
        float sum = 0.0;
        for (uint i = 0u; i < 64u; ++i) {
            weights[i] = total > 0.0 ? max(weights[i], floorWeight) : 1.0;
            sum += weights[i];
        }
        float running = 0.0;
        uint base = tile * kTileCdfWords;
        for (uint i = 0u; i < 64u; i += 2u) {
            running += weights[i];
            float a = running / sum;
            running += weights[i + 1u];
            float b = i + 2u == 64u ? 1.0 : running / sum;
            _TileCDFBufferRW.w[base + i / 2u] = packHalf2x16(vec2(min(a, 1.0), min(b, 1.0)));
        }
        _TileCDFBufferRW.w[base + kTileCdfTotalWord] = floatBitsToUint(total);
        for (uint i = kTileCdfTotalWord + 1u; i < kTileCdfWords; ++i) _TileCDFBufferRW.w[base + i] = 0u;
    }
}
