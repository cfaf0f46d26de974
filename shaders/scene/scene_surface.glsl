// Surfaces of the GPU scene at a triangle: the meshlet triangle behind a
// top-level hit, its interpolated attributes and its material's coverage.
// The including program declares _VertexBuffer, _MeshletBuffer,
// _InstanceBuffer, _EntityBuffer, _MaterialBuffer, _BindlessTextures2D and
// _BindlessSamplers with the members the forward bindings use.
//
// Bottom levels hold a mesh's meshlets in order, 64 triangles each, and the
// top level's instance j is entity j, so primitive p of a hit lies in the
// entity's meshlet instance firstInstance + p / 64, triangle p % 64.
#ifndef QEL_SCENE_SURFACE_GLSL
#define QEL_SCENE_SURFACE_GLSL
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
#include "shared/gpu_material.h"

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

vec4 material_texture(uint slot, uint samplerSlot, vec2 uv) {
    return textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(slot)], _BindlessSamplers[nonuniformEXT(samplerSlot)]),
                      uv, 0.0);
}

// Coverage of a material at a texture coordinate: the albedo's alpha.
float material_alpha(GpuMaterial m, vec2 uv) {
    float alpha = unpackUnorm4x8(m.albedo).a;
    if (m.albedoTexture != kGpuSlotNone) alpha *= material_texture(m.albedoTexture, m.samplerSlot, uv * m.uvScale).a;
    return alpha;
}

// Whether a candidate triangle of a non-opaque instance stops a ray: clipped
// materials where the alpha reaches their cut-off, transparent ones (drawn
// without blending) where it reaches one half. Opaque materials always stop it.
bool surface_blocks(uint entity, uint primitive, vec2 bary) {
    uint instanceIndex = surface_instance(entity, primitive);
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    if ((instance.flags & (kGpuInstanceClipped | kGpuInstanceTransparent)) == 0u) return true;
    GpuMaterial m = _MaterialBuffer.r[instance.materialIndex];
    vec2 uv = surface_uv(surface_triangle(instanceIndex, primitive % kMeshletTriangleCount), bary);
    float cutOff = (m.flags & kMaterialClippingBit) != 0u ? unpackUnorm4x8(m.surface).z : 0.5;
    return material_alpha(m, uv) >= cutOff;
}

// Runs a ray query to its end, committing only candidates that block: the
// scene builds instances with clipped or transparent materials non-opaque.
void surface_query_proceed(rayQueryEXT query) {
    while (rayQueryProceedEXT(query)) {
        if (rayQueryGetIntersectionTypeEXT(query, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        uint entity = uint(rayQueryGetIntersectionInstanceIdEXT(query, false));
        uint primitive = uint(rayQueryGetIntersectionPrimitiveIndexEXT(query, false));
        if (surface_blocks(entity, primitive, rayQueryGetIntersectionBarycentricsEXT(query, false)))
            rayQueryConfirmIntersectionEXT(query);
    }
}

// True when anything blocks the segment.
bool surface_occluded(accelerationStructureEXT rtas, vec3 origin, vec3 direction, float distance) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, rtas, gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin, 0.0, direction, distance);
    surface_query_proceed(query);
    return rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

#endif
