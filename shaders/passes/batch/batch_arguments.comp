#version 460
#include "common.glsl"
#include "passes/batch/batch_layout.glsl"
// The four indirect draws: 192 vertices (one meshlet) per instance, no
// instances yet (the scatter counts them), each batch's instances from its
// base; the bases also go to the last four words of the indirection.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) buffer type__ClassificationBufferRW { uint w[]; } _ClassificationBufferRW;
layout(set = 0, binding = 1) buffer type__IndDrawBuffRW { uint words[]; } _IndDrawBuffRW;  // 4 per draw
layout(set = 0, binding = 2) buffer type__IndirectionBufferRW { uint i[]; } _IndirectionBufferRW;

void main() {
    uint tail = uint(_IndirectionBufferRW.i.length()) - kBatchCount;
    uint base = 0u;
    for (uint b = 0u; b < kBatchCount; ++b) {
        _IndDrawBuffRW.words[4u * b] = kMeshletVertices;
        _IndDrawBuffRW.words[4u * b + 1u] = 0u;
        _IndDrawBuffRW.words[4u * b + 2u] = 0u;
        _IndDrawBuffRW.words[4u * b + 3u] = base;
        _IndirectionBufferRW.i[tail + b] = base;
        base += _ClassificationBufferRW.w[b];
    }
}
