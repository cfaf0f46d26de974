// The visibility word of a triangle drawn with a first vertex of its own
// (forward_word_vertex.glsl); the clipped batches, which define
// QEL_FORWARD_CLIPPED, first drop what their material cuts away.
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
    outVisibility = inWord | (gl_FrontFacing ? 0u : kForwardBackFacing);
}
