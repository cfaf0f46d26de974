#version 460
#extension GL_EXT_ray_tracing : require
#include "common.glsl"
#include "passes/reference_pt/path_hit.glsl"
// Reports the closest hit; the ray generation program shades it.
layout(location = 0) rayPayloadInEXT PathHit hit;
hitAttributeEXT vec2 barycentrics;

void main() {
    hit.t = gl_HitTEXT;
    hit.entity = uint(gl_InstanceID);
    hit.primitive = uint(gl_PrimitiveID);
    hit.reserved = 0u;
    hit.barycentrics = barycentrics;
}
