#version 460
#include "common.glsl"
#include "env_map.glsl"
// Levels 1 to 6 of the radiance chain from level 0, all in the one buffer
// (levels one after another, max(1, w >> i) square each). A group owns a 32 x 32
// block of level 1 (a 64 x 64 block of level 0) and halves it five more times in
// shared memory; a texel averages its four sources, indices clamped to the
// level (so a 1-wide level repeats its texel). Equal-area texels make the box
// average the solid-angle average.
layout(local_size_x = 32, local_size_y = 32) in;

layout(set = 0, binding = 0) buffer type__OutputBufferRW { uvec2 texels[]; } _OutputBufferRW;
layout(push_constant) uniform Constants { uint width; } pc;

shared vec4 block[32][32];

uint level_size(uint level) { return max(1u, pc.width >> level); }

void main() {
    uvec2 local = gl_LocalInvocationID.xy;
    uvec2 blockStart = gl_WorkGroupID.xy * 32u;  // in level 1
    uint levelOffset = 0u;  // texel offset of the source level in the chain
    uint sourceSize = pc.width;
    for (uint level = 1u; level < kEnvMapMips; ++level) {
        uint size = level_size(level);
        uint span = 32u >> (level - 1u);  // texels of this level in the block, per side
        uvec2 start = blockStart >> (level - 1u);
        uvec2 sourceStart = level == 1u ? blockStart * 2u : blockStart >> (level - 2u);
        bool inBlock = local.x < span && local.y < span;
        uvec2 p = start + local;
        vec4 value = vec4(0.0);
        if (inBlock && p.x < size && p.y < size) {
            for (uint j = 0u; j < 2u; ++j) {
                for (uint i = 0u; i < 2u; ++i) {
                    uvec2 q = min(2u * p + uvec2(i, j), uvec2(sourceSize - 1u));
                    if (level == 1u) {
                        value += unpack_half4(_OutputBufferRW.texels[levelOffset + q.y * sourceSize + q.x]);
                    } else {
                        uvec2 b = q - sourceStart;
                        value += block[b.y][b.x];
                    }
                }
            }
            value *= 0.25;
            _OutputBufferRW.texels[levelOffset + sourceSize * sourceSize + p.y * size + p.x] = pack_half4(value);
        }
        barrier();
        if (inBlock) block[local.y][local.x] = value;
        barrier();
        levelOffset += sourceSize * sourceSize;
        sourceSize = size;
    }
}
