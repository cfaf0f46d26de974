#version 460
#extension GL_EXT_ray_query : require
#include "common.glsl"
#include "shared/ray_cast_result.h"
#include "components/picking/ray_cast.glsl"
// The caller's ray: origin, direction and the distance range along it.
layout(local_size_x = 1) in;

layout(push_constant) uniform Constants {
    float origin[3];
    float direction[3];
    vec2 range;
    uint reserved[8];
} constants;
layout(set = 0, binding = 0) uniform accelerationStructureEXT _SceneRTAS;
layout(set = 0, binding = 1) buffer type__RayCastResBufferRW { RayCastResult r; } _RayCastResBufferRW;

void main() {
    vec3 origin = vec3(constants.origin[0], constants.origin[1], constants.origin[2]);
    vec3 direction = vec3(constants.direction[0], constants.direction[1], constants.direction[2]);
    _RayCastResBufferRW.r = cast_ray(_SceneRTAS, origin, direction, constants.range.x, constants.range.y);
}
