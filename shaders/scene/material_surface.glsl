// A material at a surface point: its albedo (alpha = coverage), roughness,
// metalness, occlusion and emission with their textures, and the shading
// normal of a rasterised fragment. The including program declares
// _BindlessTextures2D and _BindlessSamplers; fragment programs define
// QEL_MATERIAL_IMPLICIT_LOD to sample with their derivatives, programs that
// shade pixels without them define QEL_MATERIAL_GRADIENTS and set
// gMaterialUvDx / gMaterialUvDy (the scaled uv's change per pixel), others
// read the top mip.
#ifndef QEL_MATERIAL_SURFACE_GLSL
#define QEL_MATERIAL_SURFACE_GLSL
#include "shared/gpu_material.h"

vec4 material_texel_top(uint slot, uint samplerSlot, vec2 uv) {
    return textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(slot)], _BindlessSamplers[nonuniformEXT(samplerSlot)]),
                      uv, 0.0);
}

#ifdef QEL_MATERIAL_GRADIENTS
vec2 gMaterialUvDx = vec2(0.0);
vec2 gMaterialUvDy = vec2(0.0);
#endif

vec4 material_texel(uint slot, uint samplerSlot, vec2 uv) {
#if defined(QEL_MATERIAL_GRADIENTS)
    return textureGrad(sampler2D(_BindlessTextures2D[nonuniformEXT(slot)], _BindlessSamplers[nonuniformEXT(samplerSlot)]),
                       uv, gMaterialUvDx, gMaterialUvDy);
#elif defined(QEL_MATERIAL_IMPLICIT_LOD)
    return texture(sampler2D(_BindlessTextures2D[nonuniformEXT(slot)], _BindlessSamplers[nonuniformEXT(samplerSlot)]),
                   uv);
#else
    return material_texel_top(slot, samplerSlot, uv);
#endif
}

struct MaterialSample {
    vec4 albedo;
    float roughness;
    float metalness;
    float occlusion;
    float cutOff;
    vec3 emission;
};

// The albedo (alpha = coverage) at `uv` before the material's scale; from
// the texture's top level where `topLevel` is set (rays, which have no
// derivatives, in any program).
vec4 material_albedo(GpuMaterial m, vec2 uv, bool topLevel) {
    vec4 albedo = unpackUnorm4x8(m.albedo);
    if (m.albedoTexture != kGpuSlotNone) {
        uv *= m.uvScale;
        albedo *= topLevel ? material_texel_top(m.albedoTexture, m.samplerSlot, uv)
                           : material_texel(m.albedoTexture, m.samplerSlot, uv);
    }
    return albedo;
}

// `uv` before the material's scale.
MaterialSample material_sample(GpuMaterial m, vec2 uv) {
    MaterialSample s;
    s.albedo = material_albedo(m, uv, false);
    uv *= m.uvScale;
    vec4 surface = unpackUnorm4x8(m.surface);
    s.roughness = surface.x;
    s.metalness = surface.y;
    s.cutOff = surface.z;
    s.occlusion = 1.0;
    if (m.armTexture != kGpuSlotNone) {
        vec3 arm = material_texel(m.armTexture, m.samplerSlot, uv).rgb;
        s.occlusion = arm.r;
        s.roughness *= arm.g;
        s.metalness *= arm.b;
    }
    s.emission = QEL_UNPACK_VEC3(m.emission);
    if (m.emissionTexture != kGpuSlotNone) s.emission *= material_texel(m.emissionTexture, m.samplerSlot, uv).rgb;
    return s;
}

// The clipped batches' test.
bool material_clipped(GpuMaterial m, MaterialSample s) {
    return (m.flags & kMaterialClippingBit) != 0u && s.albedo.a < s.cutOff;
}

// The shading normal of a fragment: the interpolated normal, turned for back
// faces as the material says (flipped, or mirrored across the geometric
// normal), then bent by the normal map. `geometric` faces the same side as
// the interpolated normal on entry and the viewer on return.
vec3 material_normal(GpuMaterial m, vec3 normal, vec3 tangent, vec2 uv, bool frontFacing, inout vec3 geometric) {
    vec3 N = normalize(normal);
    if (dot(geometric, N) < 0.0) geometric = -geometric;
    if (!frontFacing) {
        uint mode = (m.flags & kMaterialNormalModeMask) >> kMaterialNormalModeShift;
        if (mode == 0u) N = -N;                                               // flip
        else if (mode == 1u) N = N - 2.0 * dot(N, geometric) * geometric;   // mirror
        geometric = -geometric;
    }
    if (m.normalTexture != kGpuSlotNone && dot(tangent, tangent) > 0.0) {
        vec3 t = tangent - N * dot(N, tangent);
        if (dot(t, t) > 1e-12) {
            t = normalize(t);
            vec3 b = cross(N, t);
            vec3 tn = material_texel(m.normalTexture, m.samplerSlot, uv * m.uvScale).xyz * 2.0 - 1.0;
            N = normalize(t * tn.x + b * tn.y + N * tn.z);
        }
    }
    return N;
}

// How far above a shading normal the viewer must at least lie.
const float kMaterialMinNormalView = 0.01;

// The shading normal bent back along the arc towards the geometric one
// (facing the viewer) until the viewer V lies at least kMaterialMinNormalView
// above it. A normal map can turn the shading normal away from a viewer who
// sees the surface's front; a BSDF that took such a normal would weigh its
// samples as if seen from behind (Fresnel near one, weights without bound).
vec3 material_normal_facing(vec3 N, vec3 geometric, vec3 V) {
    const float e = kMaterialMinNormalView;
    float a = dot(N, V);
    if (a >= e) return N;
    float b = dot(geometric, V);
    if (b <= e) return geometric;
    // The larger t with (a + t b)^2 = e^2 |N + t geometric|^2.
    float c = dot(N, geometric);
    float qa = (b - e) * (b + e), qb = a * b - e * e * c, qc = (a - e) * (a + e);
    float t = (-qb + sqrt(max(qb * qb - qa * qc, 0.0))) / qa;
    return normalize(N + t * geometric);
}

#endif
