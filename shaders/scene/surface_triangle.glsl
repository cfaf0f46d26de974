// A triangle of the scene as its programs fetch it: triangle p of an
// entity's meshlets is slot p % 64 of its meshlet instance firstInstance + p / 64.
// Needs "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer" and "_EntityBuffer".
#ifndef QEL_SURFACE_TRIANGLE_GLSL
#define QEL_SURFACE_TRIANGLE_GLSL
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"

uint surface_instance(uint entity, uint primitive) {
    return _EntityBuffer.r[entity].firstInstance + primitive / kMeshletTriangleCount;
}

struct SurfaceTriangle {
    GpuVertex v0, v1, v2;
};

SurfaceTriangle surface_triangle(uint instanceIndex, uint triangle) {
    uint base = kMeshletWordCount * _InstanceBuffer.r[instanceIndex].meshletIndex + 3u * triangle;
    SurfaceTriangle t;
    t.v0 = _VertexBuffer.v[_MeshletBuffer.w[base]];
    t.v1 = _VertexBuffer.v[_MeshletBuffer.w[base + 1u]];
    t.v2 = _VertexBuffer.v[_MeshletBuffer.w[base + 2u]];
    return t;
}

vec2 surface_uv(SurfaceTriangle t, vec2 bary) {
    return t.v0.uv * (1.0 - bary.x - bary.y) + t.v1.uv * bary.x + t.v2.uv * bary.y;
}

#endif
