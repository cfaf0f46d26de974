// The Forward mode's visibility draws over the view's copy of the meshlet
// words in which each triangle's first corner is a vertex of its own
// (program 97, stage 3): index kVertexCount + 64 * slot + triangle, past the
// scene's vertices. That vertex, the triangle's provoking one, hands the
// fragments the visibility word flat, so they need no primitive index, which
// the software device gets by taking every triangle's vertices apart again;
// the other two corners stay shared. Both kinds place the same vertex with
// the same arithmetic, so shared edges stay watertight.
#include "passes/forward/forward_bindings.glsl"
#include "passes/forward/forward_visibility.glsl"
layout(location = 0) out vec2 outUv;
layout(location = 1) flat out uint outWord;  // meshlet instance and triangle, without the facing
layout(location = 2) flat out uint outMaterial;

void main() {
    uint index = uint(gl_VertexIndex);
    uint sharedCount = uint(_VertexBuffer.v.length());
    uint instanceIndex = _BatchIndirectionBuffer.i[gl_InstanceIndex];
    uint vertex = index;
    outWord = 0u;
    if (index >= sharedCount) {
        uint slot = (index - sharedCount) / kMeshletTriangleCount;
        uint triangle = (index - sharedCount) % kMeshletTriangleCount;
        instanceIndex = _BatchIndirectionBuffer.i[slot];
        vertex = _MeshletBuffer.w[kMeshletWordCount * _InstanceBuffer.r[instanceIndex].meshletIndex + 3u * triangle];
        outWord = vbuffer_encode(instanceIndex, triangle);
    }
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    GpuEntity entity = _EntityBuffer.r[instance.entityIndex];
    GpuVertex v = _VertexBuffer.v[vertex];
    vec4 world = entity.world * vec4(v.position, 1.0);
    outUv = v.uv;
    outMaterial = instance.materialIndex;

    GpuCamera camera = view_camera();
    vec4 clip = camera.viewProjection * vec4(world.xyz - camera.position, 1.0);
    clip.y = -clip.y;
    gl_Position = clip;
}
