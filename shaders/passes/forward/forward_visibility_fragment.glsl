// The Forward mode's fragment programs: the visibility word of the triangle
// (the clipped batches, which define QEL_FORWARD_CLIPPED, first drop what
// their material cuts away). Over the view's copy of the words
// (QEL_FORWARD_OWN_VERTICES) the word comes flat from the triangle's own first
// vertex (forward_word_vertex.glsl); over the scene's words it is the draw's
// first meshlet instance, and the primitive index names the triangle, 64 to a
// meshlet.
#include "passes/forward/forward_bindings.glsl"
#include "passes/forward/forward_visibility.glsl"
#define QEL_MATERIAL_IMPLICIT_LOD
#include "scene/material_surface.glsl"

layout(location = 0) in vec2 inUv;
layout(location = 1) flat in uint inWord;
layout(location = 2) flat in uint inMaterial;
layout(location = 0) out uint outVisibility;

void main() {
#ifdef QEL_FORWARD_CLIPPED
    GpuMaterial m = _MaterialBuffer.r[inMaterial];
    if (material_clipped(m, material_sample(m, inUv))) discard;
#endif
#ifdef QEL_FORWARD_OWN_VERTICES
    outVisibility = inWord | (gl_FrontFacing ? 0u : kForwardBackFacing);
#else
    uint primitive = uint(gl_PrimitiveID);
    outVisibility = forward_visibility_encode(inWord + primitive / kMeshletTriangleCount,
                                              primitive % kMeshletTriangleCount, gl_FrontFacing);
#endif
}
