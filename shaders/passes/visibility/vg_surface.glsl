// The visibility fragment program, shared by the four batches (the clipped
// batches define QEL_VG_CLIPPED): the triangle's visibility word, the
// surface's albedo, shading normal, roughness and metalness in G-buffer 0 and
// its emitted radiance in G-buffer 1, as the forward pass would shade them.
#include "passes/visibility/vg_bindings.glsl"
#include "gbuffer.glsl"

layout(location = 0) in vec3 inWorld;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec3 inTangent;
layout(location = 3) in vec2 inUv;
layout(location = 4) flat in uint inMaterial;
layout(location = 5) flat in uint inVisibility;
layout(location = 0) out uint outVisibility;
layout(location = 1) out uvec2 outGBuffer0;
layout(location = 2) out uint outGBuffer1;

const uint kNormalFlip = 0u;
const uint kNormalMirror = 1u;

vec4 sample_2d(uint slot, uint samplerSlot, vec2 uv) {
    return texture(sampler2D(_BindlessTextures2D[nonuniformEXT(slot)], _BindlessSamplers[nonuniformEXT(samplerSlot)]), uv);
}

void main() {
    GpuMaterial m = _MaterialBuffer.r[inMaterial];
    uint samplerSlot = m.samplerSlot;
    vec2 uv = inUv * m.uvScale;
    vec4 albedo = unpackUnorm4x8(m.albedo);
    if (m.albedoTexture != kGpuSlotNone) albedo *= sample_2d(m.albedoTexture, samplerSlot, uv);
    vec4 surface = unpackUnorm4x8(m.surface);
#ifdef QEL_VG_CLIPPED
    if ((m.flags & kMaterialClippingBit) != 0u && albedo.a < surface.z) discard;
#endif
    float roughness = surface.x;
    float metalness = surface.y;
    if (m.armTexture != kGpuSlotNone) {
        vec3 arm = sample_2d(m.armTexture, samplerSlot, uv).rgb;
        roughness *= arm.g;
        metalness *= arm.b;
    }
    vec3 emission = QEL_UNPACK_VEC3(m.emission);
    if (m.emissionTexture != kGpuSlotNone) emission *= sample_2d(m.emissionTexture, samplerSlot, uv).rgb;

    vec3 geometric = normalize(cross(dFdx(inWorld), dFdy(inWorld)));
    vec3 N = normalize(inNormal);
    if (dot(geometric, N) < 0.0) geometric = -geometric;
    if (!gl_FrontFacing) {
        uint mode = (m.flags & kMaterialNormalModeMask) >> kMaterialNormalModeShift;
        if (mode == kNormalFlip) N = -N;
        else if (mode == kNormalMirror) N = N - 2.0 * dot(N, geometric) * geometric;
    }
    if (m.normalTexture != kGpuSlotNone && dot(inTangent, inTangent) > 0.0) {
        vec3 t = inTangent - N * dot(N, inTangent);
        if (dot(t, t) > 1e-12) {
            t = normalize(t);
            vec3 b = cross(N, t);
            vec3 tn = sample_2d(m.normalTexture, samplerSlot, uv).xyz * 2.0 - 1.0;
            N = normalize(t * tn.x + b * tn.y + N * tn.z);
        }
    }
    outVisibility = inVisibility;
    outGBuffer0 = gbuffer0_encode(albedo.rgb, N, roughness, metalness);
    outGBuffer1 = gbuffer1_encode(emission);
}
