#version 460
#include "scene/scene_bindings.glsl"
// One channel of the surface, chosen by the view's debugView (EDebugView):
// identities as colours, material values as they are (alpha, cut-off, AO,
// roughness and metalness as grey), directions as 0.5 + 0.5 * v. A value past
// the last channel shows magenta.
layout(location = 0) in vec3 inWorld;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec3 inTangent;
layout(location = 3) in vec2 inUv;
layout(location = 4) in vec4 inColor;
layout(location = 5) flat in uint inInstance;
layout(location = 6) flat in uint inTriangle;
layout(location = 0) out vec4 outColor;

vec4 sample_2d(uint slot, uint samplerSlot, vec2 uv) {
    return texture(sampler2D(_BindlessTextures2D[nonuniformEXT(slot)], _BindlessSamplers[nonuniformEXT(samplerSlot)]), uv);
}

// A bright colour per identity.
vec3 id_colour(uint id) {
    uint h = id * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    return vec3(h & 0xFFu, (h >> 8) & 0xFFu, (h >> 16) & 0xFFu) / 255.0 * 0.8 + 0.2;
}

vec3 direction_colour(vec3 v) { return dot(v, v) > 0.0 ? normalize(v) * 0.5 + 0.5 : vec3(0.0); }

void main() {
    GpuInstance instance = _InstanceBuffer.r[inInstance];
    GpuMaterial m = _MaterialBuffer.r[instance.materialIndex];
    vec4 albedo = unpackUnorm4x8(m.albedo);
    if (m.albedoTexture != kGpuSlotNone) albedo *= sample_2d(m.albedoTexture, m.samplerSlot, inUv);
    vec4 surface = unpackUnorm4x8(m.surface);
    vec3 arm = m.armTexture != kGpuSlotNone ? sample_2d(m.armTexture, m.samplerSlot, inUv).rgb : vec3(1.0);
    vec3 geometric = normalize(cross(dFdx(inWorld), dFdy(inWorld)));
    vec3 N = normalize(inNormal);
    if (dot(geometric, N) < 0.0) geometric = -geometric;
    vec3 tangentSpace = vec3(0.0, 0.0, 1.0);
    if (m.normalTexture != kGpuSlotNone && dot(inTangent, inTangent) > 0.0) {
        tangentSpace = sample_2d(m.normalTexture, m.samplerSlot, inUv).xyz * 2.0 - 1.0;
        vec3 t = inTangent - N * dot(N, inTangent);
        if (dot(t, t) > 1e-12) {
            t = normalize(t);
            N = normalize(t * tangentSpace.x + cross(N, t) * tangentSpace.y + N * tangentSpace.z);
        }
    }
    bool clipping = (m.flags & kMaterialClippingBit) != 0u;

    vec3 c;
    switch (_GlobalCB.g.debugView) {
        case 0u: c = id_colour(instance.meshletIndex); break;
        case 1u: c = id_colour(inInstance * 64u + inTriangle % 64u + 0x1234567u); break;
        case 2u: {
            vec2 cell = floor(inUv * 8.0);
            c = mod(cell.x + cell.y, 2.0) == 0.0 ? vec3(0.9) : vec3(0.1);
            break;
        }
        case 3u: c = albedo.rgb; break;
        case 4u: c = vec3(albedo.a); break;
        case 5u: c = vec3(!clipping || albedo.a >= surface.z ? 1.0 : 0.0); break;
        case 6u: c = direction_colour(geometric); break;
        case 7u: c = direction_colour(-geometric); break;
        case 8u: c = direction_colour(inTangent); break;
        case 9u: c = direction_colour(N); break;
        case 10u: c = direction_colour(tangentSpace); break;
        case 11u: c = vec3(arm.r); break;
        case 12u: c = vec3(surface.x * arm.g); break;
        case 13u: c = vec3(surface.y * arm.b); break;
        case 14u: c = inColor.rgb; break;
        default: c = vec3(1.0, 0.0, 1.0); break;
    }
    outColor = vec4(c, 1.0);
}
