#version 460
#include "scene/scene_bindings.glsl"
// Instance i of the draw is GpuInstance i; its 192 vertices are the 64
// triangle slots of its meshlet (unused slots are degenerate).
layout(location = 0) out vec3 outWorld;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec3 outTangent;
layout(location = 3) out vec2 outUv;
layout(location = 4) out vec4 outColor;
layout(location = 5) flat out uint outInstance;
layout(location = 6) flat out uint outTriangle;

void main() {
    uint instanceIndex = uint(gl_InstanceIndex);
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    GpuEntity entity = _EntityBuffer.r[instance.entityIndex];
    GpuVertex v = _VertexBuffer.v[_MeshletBuffer.w[kMeshletWordCount * instance.meshletIndex + gl_VertexIndex]];
    vec4 world = entity.world * vec4(v.position, 1.0);
    outWorld = world.xyz;
    outNormal = transpose(mat3(entity.worldInverse)) * QEL_UNPACK_VEC3(v.normal);
    outTangent = mat3(entity.world) * QEL_UNPACK_VEC3(v.tangent);
    outUv = v.uv * _MaterialBuffer.r[instance.materialIndex].uvScale;
    outColor = unpackUnorm4x8(v.color);
    outInstance = instanceIndex;
    uint triangle = (instanceIndex - entity.firstInstance) * kMeshletTriangleCount + uint(gl_VertexIndex) / 3u;
    outTriangle = triangle;

    GpuCamera camera = _CameraBuffer.r[_GlobalCB.g.cameraIndex];
    vec4 clip = camera.viewProjection * vec4(world.xyz - camera.position, 1.0);
    clip.y = -clip.y;
    // Triangles past a dynamic mesh's active count collapse to one point.
    if (entity.dynamic != 0u && triangle >= entity.activeTriangles) clip = vec4(2.0, 2.0, 2.0, 1.0);
    gl_Position = clip;
}
