// The scene's triangles behind a top-level hit or candidate: instance j of the
// top level is entity j, triangle p of its bottom level (a mesh's meshlets in
// order, 64 triangles each) is slot p % 64 of the entity's meshlet instance
// firstInstance + p / 64. Needs the scene's bindings (scene_bindings.glsl).
// Coverage is read at the textures' top level: rays have no derivatives.
#ifndef QEL_SCENE_HIT_GLSL
#define QEL_SCENE_HIT_GLSL
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
#include "shared/gpu_material.h"
#include "scene/material_surface.glsl"
#include "scene/surface_triangle.glsl"
#include "scene/ray_offset.glsl"

struct SceneHit {
    vec3 position;  // world
    vec3 geometric; // unit face normal, on the side of the interpolated normal
    vec3 normal;    // unit interpolated normal
    vec3 tangent;   // world, not normalised; zero without tangents
    vec2 uv;        // the mesh's, before the material's uvScale
    uint instance;  // the GpuInstance
    uint material;
};

SceneHit scene_hit(uint entityIndex, uint primitive, vec2 barycentrics) {
    GpuEntity e = _EntityBuffer.r[entityIndex];
    SceneHit h;
    h.instance = surface_instance(entityIndex, primitive);
    h.material = _InstanceBuffer.r[h.instance].materialIndex;
    SurfaceTriangle t = surface_triangle(h.instance, primitive % kMeshletTriangleCount);
    vec3 b = vec3(1.0 - barycentrics.x - barycentrics.y, barycentrics.x, barycentrics.y);
    vec3 local = t.v0.position * b.x + t.v1.position * b.y + t.v2.position * b.z;
    h.position = (e.world * vec4(local, 1.0)).xyz;
    mat3 normalMatrix = transpose(mat3(e.worldInverse));
    vec3 face = normalMatrix * cross(t.v1.position - t.v0.position, t.v2.position - t.v0.position);
    vec3 n = normalMatrix * (QEL_UNPACK_VEC3(t.v0.normal) * b.x + QEL_UNPACK_VEC3(t.v1.normal) * b.y +
                             QEL_UNPACK_VEC3(t.v2.normal) * b.z);
    h.geometric = dot(face, face) > 0.0 ? normalize(face) : vec3(0.0, 1.0, 0.0);
    h.normal = dot(n, n) > 0.0 ? normalize(n) : h.geometric;
    if (dot(h.geometric, h.normal) < 0.0) h.geometric = -h.geometric;
    h.tangent = mat3(e.world) * (QEL_UNPACK_VEC3(t.v0.tangent) * b.x + QEL_UNPACK_VEC3(t.v1.tangent) * b.y +
                                 QEL_UNPACK_VEC3(t.v2.tangent) * b.z);
    h.uv = surface_uv(t, barycentrics);
    return h;
}

// Whether a triangle of a non-opaque instance stops a ray (by meshlet
// instance and slot, or by top-level instance and primitive): clipped materials
// where the alpha reaches their cut-off, transparent ones (drawn without
// blending) where it reaches one half. Opaque materials always stop it.
bool instance_blocks(uint instanceIndex, uint triangle, vec2 bary) {
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    if ((instance.flags & (kGpuInstanceClipped | kGpuInstanceTransparent)) == 0u) return true;
    GpuMaterial m = _MaterialBuffer.r[instance.materialIndex];
    vec2 uv = surface_uv(surface_triangle(instanceIndex, triangle), bary);
    float cutOff = (m.flags & kMaterialClippingBit) != 0u ? unpackUnorm4x8(m.surface).z : 0.5;
    return material_albedo(m, uv, true).a >= cutOff;
}

bool surface_blocks(uint entity, uint primitive, vec2 bary) {
    return instance_blocks(surface_instance(entity, primitive), primitive % kMeshletTriangleCount, bary);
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
