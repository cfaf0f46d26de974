// The Forward mode's fragment programs: the visibility word of the triangle
// (the clipped batches, which define QEL_FORWARD_CLIPPED, first drop what
// their material cuts away). A draw's triangles come 64 to a meshlet.
#include "passes/forward/forward_bindings.glsl"
#include "passes/forward/forward_visibility.glsl"
#define QEL_MATERIAL_IMPLICIT_LOD
#include "scene/material_surface.glsl"

layout(location = 0) in vec2 inUv;
layout(location = 1) flat in uint inInstance;
layout(location = 2) flat in uint inMaterial;
layout(location = 0) out uint outVisibility;

void main() {
#ifdef QEL_FORWARD_CLIPPED
    GpuMaterial m = _MaterialBuffer.r[inMaterial];
    if (material_clipped(m, material_sample(m, inUv))) discard;
#endif
    uint primitive = uint(gl_PrimitiveID);
    outVisibility = forward_visibility_encode(inInstance + primitive / kMeshletTriangleCount,
                                              primitive % kMeshletTriangleCount, gl_FrontFacing);
}
