#version 460
#include "common.glsl"
#include "shared/global_constants.h"
#include "passes/batch/batch_layout.glsl"
// One group per 32 instances: each group takes a run of slots per batch from
// the draw's instance count and writes its instances there in order.
layout(local_size_x = 32) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 2) buffer type__ClassificationBufferRW { uint w[]; } _ClassificationBufferRW;
layout(set = 0, binding = 3) buffer type__IndirectionBufferRW { uint i[]; } _IndirectionBufferRW;
layout(set = 0, binding = 4) buffer type__IndDrawBuffRW { uint words[]; } _IndDrawBuffRW;  // 4 per draw

shared uint batches[32];
shared uint runStart[4];

void main() {
    uint t = gl_LocalInvocationID.x;
    uint n = min(_GlobalCB.g.instanceCount, uint(_InstanceBuffer.r.length()));
    uint word = _ClassificationBufferRW.w[group_word(gl_WorkGroupID.x, t / 8u)];
    uint batch = (word >> (4u * (t % 8u))) & 0xFu;
    if (gl_GlobalInvocationID.x >= n) batch = kBatchNone;
    batches[t] = batch;
    barrier();
    if (t < kBatchCount) {
        uint count = 0u;
        for (uint k = 0u; k < kBatchGroupSize; ++k) count += batches[k] == t ? 1u : 0u;
        runStart[t] = count > 0u ? atomicAdd(_IndDrawBuffRW.words[4u * t + 1u], count) : 0u;
    }
    barrier();
    if (batch >= kBatchCount) return;
    uint rank = 0u;
    for (uint k = 0u; k < t; ++k) rank += batches[k] == batch ? 1u : 0u;
    uint tail = uint(_IndirectionBufferRW.i.length()) - kBatchCount;
    uint base = _IndirectionBufferRW.i[tail + batch];
    _IndirectionBufferRW.i[base + runStart[batch] + rank] = gl_GlobalInvocationID.x;
}
