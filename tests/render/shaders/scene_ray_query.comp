#version 460
#extension GL_EXT_ray_query : require
#include "common.glsl"
// One ray per invocation against the scene's top level; writes the hit's
// instance (the entity), primitive and distance, or all ones for a miss.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT _RTAS;
layout(set = 0, binding = 1) readonly buffer type__RayBuffer { vec4 r[]; } _RayBuffer;  // origin, direction
layout(set = 0, binding = 2) buffer type__RayHitBufferRW { uvec4 h[]; } _RayHitBufferRW;

void main() {
    uint i = gl_GlobalInvocationID.x;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT, 0xFF, _RayBuffer.r[2 * i].xyz, 0.0,
                          _RayBuffer.r[2 * i + 1].xyz, 1000.0);
    while (rayQueryProceedEXT(query)) {}
    uvec4 hit = uvec4(0xFFFFFFFFu);
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT)
        hit = uvec4(rayQueryGetIntersectionInstanceIdEXT(query, true),
                    rayQueryGetIntersectionPrimitiveIndexEXT(query, true),
                    floatBitsToUint(rayQueryGetIntersectionTEXT(query, true)), 0u);
    _RayHitBufferRW.h[i] = hit;
}
