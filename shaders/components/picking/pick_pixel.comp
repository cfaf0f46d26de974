#version 460
#extension GL_EXT_ray_query : require
#include "common.glsl"
#include "shared/gpu_camera.h"
#include "shared/ray_cast_result.h"
#include "components/interop/transform.glsl"
#include "components/picking/ray_cast.glsl"
// The ray through the centre of a pixel of a camera (rows top first), from
// the camera's position, rotation, vertical field of view and resolution,
// between its near and far planes. The index 0xFFFFFFFF names the main
// camera, the last record; an index past the records, or a pixel outside the
// camera's image, misses.
layout(local_size_x = 1) in;

layout(push_constant) uniform Constants { uint camera; uint x; uint y; uint reserved[13]; } constants;
layout(set = 0, binding = 0) readonly buffer type__CameraBuffer { GpuCamera c[]; } _CameraBuffer;
layout(set = 0, binding = 1) uniform accelerationStructureEXT _SceneRTAS;
layout(set = 0, binding = 2) buffer type__RayCastResBufferRW { RayCastResult r; } _RayCastResBufferRW;

void main() {
    uint count = uint(_CameraBuffer.c.length());
    uint index = constants.camera == 0xFFFFFFFFu ? count - 1u : constants.camera;
    RayCastResult miss;
    miss.position = vec3(0.0);
    miss.instance = kRayCastMiss;
    if (count == 0u || index >= count) {
        _RayCastResBufferRW.r = miss;
        return;
    }
    GpuCamera camera = _CameraBuffer.c[index];
    uint width = camera.widthHeight & 0xFFFFu, height = camera.widthHeight >> 16;
    if (constants.x >= width || constants.y >= height) {
        _RayCastResBufferRW.r = miss;
        return;
    }
    vec4 q = vec4(unpackHalf2x16(camera.rotationXY), unpackHalf2x16(camera.rotationZW));
    float tanHalf = tan(0.5 * unpackHalf2x16(camera.fovYPixelSpread).x);
    float aspect = float(width) / float(height);
    vec2 ndc = vec2((2.0 * (float(constants.x) + 0.5) / float(width) - 1.0) * aspect,
                    1.0 - 2.0 * (float(constants.y) + 0.5) / float(height)) * tanHalf;
    vec3 direction = rotation_from_quaternion(q) * normalize(vec3(ndc, -1.0));
    vec2 planes = unpackHalf2x16(camera.nearFar);
    _RayCastResBufferRW.r = cast_ray(_SceneRTAS, camera.position, direction, planes.x, planes.y);
}
