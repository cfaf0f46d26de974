// A hit on the scene's triangles turned into a surface: instance j of the top
// level is entity j, triangle p of its bottom level is slot p % 64 of the
// entity's meshlet instance p / 64. Needs "_EntityBuffer", "_InstanceBuffer",
// "_MeshletBuffer", "_VertexBuffer" and "_MaterialBuffer", and the bindless 2D
// textures and samplers. Textures are read at their top level: ray programs
// have no derivatives.
#ifndef QEL_SCENE_HIT_GLSL
#define QEL_SCENE_HIT_GLSL
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
#include "shared/gpu_material.h"

struct SceneHit {
    vec3 position;  // world
    vec3 geometric; // unit face normal, on the side of the interpolated normal
    vec3 normal;    // unit interpolated normal
    vec3 tangent;   // world, not normalised; zero without tangents
    vec2 uv;        // scaled by the material's uvScale
    uint instance;  // the GpuInstance
    uint material;
};

SceneHit scene_hit(uint entityIndex, uint primitive, vec2 barycentrics) {
    GpuEntity e = _EntityBuffer.r[entityIndex];
    SceneHit h;
    h.instance = e.firstInstance + primitive / kMeshletTriangleCount;
    GpuInstance instance = _InstanceBuffer.r[h.instance];
    h.material = instance.materialIndex;
    uint word = kMeshletWordCount * instance.meshletIndex + 3u * (primitive % kMeshletTriangleCount);
    GpuVertex v0 = _VertexBuffer.v[_MeshletBuffer.w[word]];
    GpuVertex v1 = _VertexBuffer.v[_MeshletBuffer.w[word + 1u]];
    GpuVertex v2 = _VertexBuffer.v[_MeshletBuffer.w[word + 2u]];
    vec3 b = vec3(1.0 - barycentrics.x - barycentrics.y, barycentrics.x, barycentrics.y);
    vec3 local = v0.position * b.x + v1.position * b.y + v2.position * b.z;
    h.position = (e.world * vec4(local, 1.0)).xyz;
    mat3 normalMatrix = transpose(mat3(e.worldInverse));
    vec3 face = normalMatrix * cross(v1.position - v0.position, v2.position - v0.position);
    vec3 n = normalMatrix * (QEL_UNPACK_VEC3(v0.normal) * b.x + QEL_UNPACK_VEC3(v1.normal) * b.y +
                             QEL_UNPACK_VEC3(v2.normal) * b.z);
    h.geometric = dot(face, face) > 0.0 ? normalize(face) : vec3(0.0, 1.0, 0.0);
    h.normal = dot(n, n) > 0.0 ? normalize(n) : h.geometric;
    if (dot(h.geometric, h.normal) < 0.0) h.geometric = -h.geometric;
    h.tangent = mat3(e.world) * (QEL_UNPACK_VEC3(v0.tangent) * b.x + QEL_UNPACK_VEC3(v1.tangent) * b.y +
                                 QEL_UNPACK_VEC3(v2.tangent) * b.z);
    h.uv = (v0.uv * b.x + v1.uv * b.y + v2.uv * b.z) * _MaterialBuffer.r[h.material].uvScale;
    return h;
}

vec4 scene_texture(uint slot, uint samplerSlot, vec2 uv) {
    return textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(slot)], _BindlessSamplers[nonuniformEXT(samplerSlot)]),
                      uv, 0.0);
}

// The material's albedo and alpha at uv.
vec4 scene_albedo(GpuMaterial m, vec2 uv) {
    vec4 albedo = unpackUnorm4x8(m.albedo);
    if (m.albedoTexture != kGpuSlotNone) albedo *= scene_texture(m.albedoTexture, m.samplerSlot, uv);
    return albedo;
}

// True where an alpha-clipped material cuts the surface away.
bool scene_clipped(uint entityIndex, uint primitive, vec2 barycentrics) {
    GpuEntity e = _EntityBuffer.r[entityIndex];
    GpuInstance instance = _InstanceBuffer.r[e.firstInstance + primitive / kMeshletTriangleCount];
    GpuMaterial m = _MaterialBuffer.r[instance.materialIndex];
    if ((m.flags & kMaterialClippingBit) == 0u) return false;
    SceneHit h = scene_hit(entityIndex, primitive, barycentrics);
    return scene_albedo(m, h.uv).a < unpackUnorm4x8(m.surface).z;
}

#endif
