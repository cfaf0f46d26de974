#version 460
#include "passes/forward/forward_bindings.glsl"
// The Forward mode rasterises visibility only; the shading program lights each
// pixel once. One indexed draw covers following meshlet instances of one
// entity (program 97): gl_VertexIndex is the global vertex, the draw's first
// instance the batch indirection slot of its first meshlet, whose meshlet
// instances follow one another. Clip space puts image row 0 at the top: y is
// flipped from the camera's y up.
layout(location = 0) out vec2 outUv;
layout(location = 1) flat out uint outInstance;  // the draw's first meshlet instance
layout(location = 2) flat out uint outMaterial;

void main() {
    uint instanceIndex = _BatchIndirectionBuffer.i[gl_InstanceIndex];
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    GpuEntity entity = _EntityBuffer.r[instance.entityIndex];
    GpuVertex v = _VertexBuffer.v[gl_VertexIndex];

    vec4 world = entity.world * vec4(v.position, 1.0);
    outUv = v.uv;
    outInstance = instanceIndex;
    outMaterial = instance.materialIndex;

    GpuCamera camera = view_camera();
    vec4 clip = camera.viewProjection * vec4(world.xyz - camera.position, 1.0);
    clip.y = -clip.y;
    gl_Position = clip;
}
