#version 460
#include "common.glsl"
#include "shared/gpu_entity.h"
#include "components/interop/transform.glsl"
// One invocation per rigid body: its pose from the shared buffers becomes the
// world matrix of the entity it drives and of that entity's top-level
// instance (instance j of the top level is entity j). Unmapped bodies and
// entities past the buffers are left alone. A pose that is not finite (a
// blown-up simulation step) would poison the top level's build and with it
// every ray: the body is left out instead, its world zero (nothing drawn) and
// its instance masked off, and its status word tells the host, which warns.
// The next finite pose brings it back.
layout(local_size_x = 32) in;

layout(push_constant) uniform Constants { uint bodyCount; uint reserved[15]; } constants;
layout(set = 0, binding = 0) readonly buffer type__IndirectionBuffer { uint e[]; } _IndirectionBuffer;
layout(set = 0, binding = 1) readonly buffer type__RigidPositionBuffer { float p[]; } _RigidPositionBuffer;
layout(set = 0, binding = 2) readonly buffer type__RigidRotationBuffer { vec4 q[]; } _RigidRotationBuffer;
// VkAccelerationStructureInstanceKHR: a 3 x 4 row-major transform, then the
// index, mask, binding offset, flags and bottom-level address words.
struct RTInstance {
    float transform[12];
    uint words[4];
};
layout(set = 0, binding = 3) buffer type__RTInstanceDataRW { RTInstance i[]; } _RTInstanceDataRW;
layout(set = 0, binding = 4) buffer type__EntityBufferRW { GpuEntity r[]; } _EntityBufferRW;
// One word per body: 1 while its pose is not finite, else 0.
layout(set = 0, binding = 5) buffer type__RigidPoseStatusRW { uint s[]; } _RigidPoseStatusRW;

bool finite(vec4 v) { return !any(isnan(v)) && !any(isinf(v)); }

void main() {
    uint b = gl_GlobalInvocationID.x;
    if (b >= constants.bodyCount || b >= _IndirectionBuffer.e.length() || b >= _RigidRotationBuffer.q.length() ||
        3u * b + 2u >= _RigidPositionBuffer.p.length())
        return;
    uint e = _IndirectionBuffer.e[b];
    if (e >= _EntityBufferRW.r.length()) return;
    vec3 t = vec3(_RigidPositionBuffer.p[3u * b], _RigidPositionBuffer.p[3u * b + 1u], _RigidPositionBuffer.p[3u * b + 2u]);
    vec4 q = _RigidRotationBuffer.q[b];
    mat4 world = transform_from_trs(t, q, _EntityBufferRW.r[e].scale);
    bool kept = finite(vec4(t, 0.0)) && finite(q) && finite(world[0]) && finite(world[1]) && finite(world[2]) &&
                finite(world[3]);
    if (!kept) world = mat4(0.0);
    if (b < _RigidPoseStatusRW.s.length()) _RigidPoseStatusRW.s[b] = kept ? 0u : 1u;
    _EntityBufferRW.r[e].world = world;
    _EntityBufferRW.r[e].worldInverse = inverse_or_zero(world);
    if (e >= _RTInstanceDataRW.i.length()) return;
    for (uint r = 0; r < 3u; ++r)
        for (uint c = 0; c < 4u; ++c) _RTInstanceDataRW.i[e].transform[4u * r + c] = world[c][r];
    // The mask is the high byte of the first word; every instance is made with all bits set.
    _RTInstanceDataRW.i[e].words[0] = (_RTInstanceDataRW.i[e].words[0] & 0x00FFFFFFu) | (kept ? 0xFF000000u : 0u);
}
