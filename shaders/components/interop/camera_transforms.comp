#version 460
#include "common.glsl"
#include "shared/gpu_camera.h"
#include "components/interop/transform.glsl"
// One invocation per scene camera: its pose from the shared buffers becomes
// the record's position, rotation halves and the matrices derived from them,
// as the CPU side derives them from the half-rounded rotation. The main
// camera's record, after the scene cameras, is not written. A pose that is
// not finite (nor its record's halves and matrices) is not written either:
// the record keeps its last finite pose, so nothing reads a NaN, and the
// camera's status word tells the host, which renders no frame of it. The
// next finite pose is written again.
layout(local_size_x = 32) in;

layout(push_constant) uniform Constants { uint cameraCount; uint firstStatus; uint reserved[14]; } constants;
layout(set = 0, binding = 0) readonly buffer type__CameraPositionBuffer { float p[]; } _CameraPositionBuffer;
layout(set = 0, binding = 1) readonly buffer type__CameraRotationBuffer { vec4 q[]; } _CameraRotationBuffer;
layout(set = 0, binding = 2) buffer type__CameraBufferRW { GpuCamera c[]; } _CameraBufferRW;
// One word per camera pose from firstStatus on: 1 while it is not finite, else 0.
layout(set = 0, binding = 3) buffer type__CameraPoseStatusRW { uint s[]; } _CameraPoseStatusRW;

bool finite(vec4 v) { return !any(isnan(v)) && !any(isinf(v)); }
bool finite(mat4 m) { return finite(m[0]) && finite(m[1]) && finite(m[2]) && finite(m[3]); }

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= constants.cameraCount || i >= _CameraRotationBuffer.q.length() ||
        3u * i + 2u >= _CameraPositionBuffer.p.length() || i + 1u >= _CameraBufferRW.c.length())
        return;
    vec3 position = vec3(_CameraPositionBuffer.p[3u * i], _CameraPositionBuffer.p[3u * i + 1u],
                         _CameraPositionBuffer.p[3u * i + 2u]);
    vec4 q = _CameraRotationBuffer.q[i];
    bool kept = finite(vec4(position, 0.0)) && finite(q);
    // Rounded to half precision by hand: a pack and unpack pair may be folded away.
    uvec4 bits = floatBitsToUint(q);
    bits = (bits + 0x0FFFu + ((bits >> 13) & 1u)) & ~0x1FFFu;
    q = uintBitsToFloat(bits);
    uint xy = packHalf2x16(q.xy), zw = packHalf2x16(q.zw);
    mat4 viewRotation = transform_from_trs(vec3(0.0), q, vec3(1.0));
    // The rotation takes camera axes to world axes; its transpose takes world
    // offsets into the camera's frame before the projection.
    mat4 viewProjection = _CameraBufferRW.c[i].projection * transpose(viewRotation);
    kept = kept && finite(vec4(unpackHalf2x16(xy), unpackHalf2x16(zw))) && finite(viewRotation) &&
           finite(viewProjection);
    uint status = constants.firstStatus + i;
    if (status < _CameraPoseStatusRW.s.length()) _CameraPoseStatusRW.s[status] = kept ? 0u : 1u;
    if (!kept) return;
    _CameraBufferRW.c[i].position = position;
    _CameraBufferRW.c[i].rotationXY = xy;
    _CameraBufferRW.c[i].rotationZW = zw;
    _CameraBufferRW.c[i].viewRotation = viewRotation;
    _CameraBufferRW.c[i].viewProjection = viewProjection;
    _CameraBufferRW.c[i].inverseViewProjection = inverse_or_zero(viewProjection);
}
