#version 460
#include "common.glsl"
#include "shared/gpu_entity.h"
// One invocation per entity: a dynamic entity schedules its vertex blocks and
// its meshlets (instance records) for the two deformation passes.
layout(local_size_x = 32) in;

layout(push_constant) uniform Constants { uint entityCount; uint reserved[15]; } constants;
layout(set = 0, binding = 0) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 1) buffer type__IndirectArgsBufferRW { uint a[6]; } _IndirectArgsBufferRW;
layout(set = 0, binding = 2) buffer type__VertexScheduleBufferRW { uint b[]; } _VertexScheduleBufferRW;
layout(set = 0, binding = 3) buffer type__InstanceScheduleBufferRW { uint i[]; } _InstanceScheduleBufferRW;

void main() {
    uint e = gl_GlobalInvocationID.x;
    if (e >= constants.entityCount) return;
    GpuEntity entity = _EntityBuffer.r[e];
    if ((entity.dynamic & 1u) == 0u) return;
    uint blocks = entity.vertexBlockCount;
    uint at = atomicAdd(_IndirectArgsBufferRW.a[0], blocks);
    for (uint k = 0; k < blocks && at + k < _VertexScheduleBufferRW.b.length(); ++k)
        _VertexScheduleBufferRW.b[at + k] = entity.firstVertexBlock + k;
    uint meshlets = entity.meshletCount;
    at = atomicAdd(_IndirectArgsBufferRW.a[3], meshlets);
    for (uint k = 0; k < meshlets && at + k < _InstanceScheduleBufferRW.i.length(); ++k)
        _InstanceScheduleBufferRW.i[at + k] = entity.firstInstance + k;
}
