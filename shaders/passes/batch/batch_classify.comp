#version 460
#include "common.glsl"
#include "shared/global_constants.h"
#include "passes/batch/batch_layout.glsl"
// One group per 32 instances: stores each instance's batch as a nibble and
// adds the group's counts to the batch counters.
layout(local_size_x = 32) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 2) buffer type__ClassificationBufferRW { uint w[]; } _ClassificationBufferRW;

shared uint nibbles[4];
shared uint counts[4];

void main() {
    uint t = gl_LocalInvocationID.x;
    if (t < 4u) {
        nibbles[t] = 0u;
        counts[t] = 0u;
    }
    barrier();
    uint n = min(_GlobalCB.g.instanceCount, uint(_InstanceBuffer.r.length()));
    uint i = gl_GlobalInvocationID.x;
    uint batch = kBatchNone;
    if (i < n) {
        batch = batch_of(_InstanceBuffer.r[i].flags);
        atomicAdd(counts[batch], 1u);
    }
    atomicOr(nibbles[t / 8u], batch << (4u * (t % 8u)));
    barrier();
    if (t < 4u) {
        _ClassificationBufferRW.w[group_word(gl_WorkGroupID.x, t)] = nibbles[t];
        if (counts[t] > 0u) atomicAdd(_ClassificationBufferRW.w[t], counts[t]);
    }
}
