#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "view.glsl"
#include "env_map.glsl"
// Tile refinement after an iteration: one group per tile of the current list.
// A tile stays for the next iteration while its covered pixels still differ
// from their neighbours by more than a few percent of their mean luminance
// (the noise of a tile that has not settled); the kept tiles go on the other
// list at the write offset and count into the other buffer's record
// iteration + 1.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) uniform texture2D _SignalBuffer;
layout(set = 0, binding = 3) uniform texture2D _DepthTexture;
layout(set = 0, binding = 4) buffer type__TileBufferRW { uint t[]; } _TileBufferRW;
layout(set = 0, binding = 5) buffer type__IndirectDispatchArgsRW { uint w[]; } _IndirectDispatchArgsRW;
layout(push_constant) uniform Constants {
    uint iteration;
    uint readOffset;
    uint tilesX;
    uint samplesPerIteration;
    uint writeOffset;
    uint samples;
} pc;

// Relative difference a settled tile stays below.
const float kSettled = 0.02;

shared float values[64];
shared uint coveredMask[2];

void main() {
    uint k = gl_LocalInvocationIndex;
    if (k < 2u) coveredMask[k] = 0u;
    barrier();
    uint tile = _TileBufferRW.t[pc.readOffset + gl_WorkGroupID.x];
    ivec2 p = ivec2(uvec2(tile % pc.tilesX, tile / pc.tilesX) * 8u + gl_LocalInvocationID.xy);
    uvec2 size = camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex]);
    float value = 0.0;
    if (all(lessThan(uvec2(p), size)) && texelFetch(_DepthTexture, p, 0).r > 0.0) {
        value = luminance(texelFetch(_SignalBuffer, p, 0).rgb);
        atomicOr(coveredMask[k / 32u], 1u << (k % 32u));
    }
    values[k] = value;
    barrier();
    if (k != 0u) return;
    float sum = 0.0, difference = 0.0;
    uint count = 0u;
    for (uint i = 0u; i < 64u; ++i) {
        if ((coveredMask[i / 32u] & (1u << (i % 32u))) == 0u) continue;
        sum += values[i];
        ++count;
        // The right and lower neighbours inside the tile.
        uint r = i + 1u, d = i + 8u;
        if (i % 8u != 7u && (coveredMask[r / 32u] & (1u << (r % 32u))) != 0u) difference += abs(values[i] - values[r]);
        if (d < 64u && (coveredMask[d / 32u] & (1u << (d % 32u))) != 0u) difference += abs(values[i] - values[d]);
    }
    if (count == 0u) return;
    float mean = sum / float(count);
    bool settled = difference / float(2u * count) <= kSettled * max(mean, 1e-4);
    if (settled) return;
    uint slot = atomicAdd(_IndirectDispatchArgsRW.w[3u * (pc.iteration + 1u)], 1u);
    _TileBufferRW.t[pc.writeOffset + slot] = tile;
}
