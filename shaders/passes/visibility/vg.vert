#version 460
#include "passes/visibility/vg_bindings.glsl"
#include "gbuffer.glsl"
#include "scene/mirrored_winding.glsl"
// The forward pass's vertex program with the visibility word of the triangle
// as a flat output: the provoking (first) vertex of triangle t is 3t.
layout(location = 0) out vec3 outWorld;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec3 outTangent;
layout(location = 3) out vec2 outUv;
layout(location = 4) flat out uint outMaterial;
layout(location = 5) flat out uint outVisibility;

void main() {
    uint instanceIndex = _BatchIndirectionBuffer.i[gl_InstanceIndex];
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    GpuEntity entity = _EntityBuffer.r[instance.entityIndex];
    uint corner = 3u * (uint(gl_VertexIndex) / 3u) + wound_corner(uint(gl_VertexIndex) % 3u, entity_mirrored(entity));
    GpuVertex v = _VertexBuffer.v[_MeshletBuffer.w[kMeshletWordCount * instance.meshletIndex + corner]];

    vec4 world = entity.world * vec4(v.position, 1.0);
    outWorld = world.xyz;
    outNormal = transpose(mat3(entity.worldInverse)) * QEL_UNPACK_VEC3(v.normal);
    outTangent = mat3(entity.world) * QEL_UNPACK_VEC3(v.tangent);
    outUv = v.uv;
    outMaterial = instance.materialIndex;
    outVisibility = vbuffer_encode(instanceIndex, uint(gl_VertexIndex) / 3u);

    GpuCamera camera = view_camera();
    vec4 clip = camera.viewProjection * vec4(world.xyz - camera.position, 1.0);
    clip.y = -clip.y;
    // Triangles past a dynamic mesh's active count collapse to one point.
    uint triangle = (instanceIndex - entity.firstInstance) * kMeshletTriangleCount + uint(gl_VertexIndex) / 3u;
    if (entity.dynamic != 0u && triangle >= entity.activeTriangles) clip = vec4(2.0, 2.0, 2.0, 1.0);
    gl_Position = clip;
}
