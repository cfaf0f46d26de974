#version 460
#include "passes/forward/forward_bindings.glsl"
// One indexed draw per meshlet instance: the meshlet's words are the indices,
// so gl_VertexIndex is the global vertex, and the draw's first instance is the
// batch indirection slot of the meshlet instance. Clip space puts image row 0
// at the top: y is flipped from the camera's y up.
layout(location = 0) out vec3 outWorld;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec3 outTangent;
layout(location = 3) out vec2 outUv;
layout(location = 4) flat out uint outMaterial;

void main() {
    uint instanceIndex = _BatchIndirectionBuffer.i[gl_InstanceIndex];
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    GpuEntity entity = _EntityBuffer.r[instance.entityIndex];
    GpuVertex v = _VertexBuffer.v[gl_VertexIndex];

    vec4 world = entity.world * vec4(v.position, 1.0);
    outWorld = world.xyz;
    outNormal = transpose(mat3(entity.worldInverse)) * QEL_UNPACK_VEC3(v.normal);
    outTangent = mat3(entity.world) * QEL_UNPACK_VEC3(v.tangent);
    outUv = v.uv;
    outMaterial = instance.materialIndex;

    GpuCamera camera = view_camera();
    vec4 clip = camera.viewProjection * vec4(world.xyz - camera.position, 1.0);
    clip.y = -clip.y;
    gl_Position = clip;
}
