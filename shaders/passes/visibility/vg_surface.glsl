// The visibility fragment program, shared by the four batches (the clipped
// batches define QEL_VG_CLIPPED): the triangle's visibility word, the
// surface's albedo, shading normal, roughness and metalness in G-buffer 0 and
// its emitted radiance in G-buffer 1, as the forward pass would shade them.
#include "passes/visibility/vg_bindings.glsl"
#include "gbuffer.glsl"
#define QEL_MATERIAL_IMPLICIT_LOD
#include "scene/material_surface.glsl"

layout(location = 0) in vec3 inWorld;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec3 inTangent;
layout(location = 3) in vec2 inUv;
layout(location = 4) flat in uint inMaterial;
layout(location = 5) flat in uint inVisibility;
layout(location = 0) out uint outVisibility;
layout(location = 1) out uvec2 outGBuffer0;
layout(location = 2) out uint outGBuffer1;

void main() {
    GpuMaterial m = _MaterialBuffer.r[inMaterial];
    MaterialSample ms = material_sample(m, inUv);
#ifdef QEL_VG_CLIPPED
    if (material_clipped(m, ms)) discard;
#endif
    vec3 geometric = normalize(cross(dFdx(inWorld), dFdy(inWorld)));
    vec3 N = material_normal(m, inNormal, inTangent, inUv, gl_FrontFacing, geometric);
    outVisibility = inVisibility;
    outGBuffer0 = gbuffer0_encode(ms.albedo.rgb, N, ms.roughness, ms.metalness);
    outGBuffer1 = gbuffer1_encode(ms.emission);
}
