#version 460
#extension GL_EXT_ray_tracing : require
#include "common.glsl"
#include "passes/reference_pt/path_hit.glsl"
// The ray left the scene; the ray generation program adds the environment.
layout(location = 0) rayPayloadInEXT PathHit hit;

void main() { hit.t = -1.0; }
