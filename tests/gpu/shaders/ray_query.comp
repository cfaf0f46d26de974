#version 460
#extension GL_EXT_ray_query : require
#include "common.glsl"
// One ray per invocation along -z from the given origin; writes the hit
// distance, or -1 for a miss.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT _SceneTLAS;
layout(set = 0, binding = 1) readonly buffer type__RayOriginBuffer { vec4 origins[]; } _RayOriginBuffer;
layout(set = 0, binding = 2) buffer type__RayQueryResultRW { float distances[]; } _RayQueryResultRW;

void main() {
    uint i = gl_GlobalInvocationID.x;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _SceneTLAS, gl_RayFlagsOpaqueEXT, 0xFF, _RayOriginBuffer.origins[i].xyz, 0.0,
                          vec3(0.0, 0.0, -1.0), 100.0);
    while (rayQueryProceedEXT(query)) {}
    float t = -1.0;
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT)
        t = rayQueryGetIntersectionTEXT(query, true);
    _RayQueryResultRW.distances[i] = t;
}
