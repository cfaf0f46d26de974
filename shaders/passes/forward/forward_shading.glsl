// Lights one surface point of the Forward mode, shared by both shading
// programs. GGX with height-correlated Smith visibility for punctual lights,
// shadowed by ray queries through "_RTAS"; image-based lighting by the split
// sum: the prefiltered environment times the FGD terms for the specular lobe,
// the diffuse harmonics for the rest, with the multiple-scattering
// compensation that keeps a white furnace white for every roughness and
// metalness. Textures are sampled with the surface's own uv gradients. A
// directional light's shadows come from its light-space grid where one was
// built for it (forward_shadow_grid.glsl).
#include "passes/forward/forward_bindings.glsl"
#include "ggx.glsl"
#include "env_lighting.glsl"
#define QEL_MATERIAL_GRADIENTS
#include "scene/material_surface.glsl"
#include "scene/scene_hit.glsl"
#include "scene/punctual_light.glsl"
#include "passes/forward/forward_shadow_grid.glsl"

// A surface point as the shading program rebuilds it from the visibility word.
struct ForwardSurface {
    vec3 world;
    vec3 normal;     // interpolated, world space, not normalised
    vec3 tangent;    // interpolated, world space
    vec2 uv;         // the mesh's, before the material's scale
    vec2 uvDx;       // its change to the next pixel right
    vec2 uvDy;       // and down
    vec3 geometric;  // unit face normal, either side
    uint material;
    bool front;
};

vec3 forward_shade(ForwardSurface f, GpuCamera camera) {
    GpuMaterial m = _MaterialBuffer.r[f.material];
    gMaterialUvDx = f.uvDx * m.uvScale;
    gMaterialUvDy = f.uvDy * m.uvScale;
    MaterialSample ms = material_sample(m, f.uv);
    vec4 albedo = ms.albedo;
    float roughness = ms.roughness;
    float metalness = ms.metalness;
    float occlusion = ms.occlusion;
    vec3 emission = ms.emission;

    vec3 V = normalize(camera.position - f.world);
    vec3 geometric = f.geometric;
    vec3 N = material_normal(m, f.normal, f.tangent, f.uv, f.front, geometric);
    float nv = clamp(dot(N, V), 1e-4, 1.0);
    float alpha = max(roughness * roughness, 2e-3);
    vec3 f0 = mix(vec3(0.04), albedo.rgb, metalness);
    vec3 diffuseColor = albedo.rgb * (1.0 - metalness);

    float bias = ray_offset_distance(f.world, length(camera.position - f.world));
    vec3 origin = f.world + geometric * bias;

    vec3 color = emission;
    uint lightCount = min(_GlobalCB.g.lightCount, uint(_LightBuffer.r.length()));
    for (uint i = 0u; i < lightCount; ++i) {
        vec3 L, incoming;
        float distance;
        if (!light_incoming(_LightBuffer.r[i], f.world, L, distance, incoming)) continue;
        float nl = dot(N, L);
        if (nl <= 0.0 || dot(geometric, L) <= 0.0) continue;
        if ((_LightBuffer.r[i].flags & kGpuLightShadowBit) != 0u) {
            uint grid = grid_serves(i, L) ? grid_occlusion(origin, distance - bias) : kGridUnknown;
            if (grid == kGridBlocked || (grid == kGridUnknown && surface_occluded(_RTAS, origin, L, distance - bias)))
                continue;
        }
        vec3 H = normalize(V + L);
        float nh = clamp(dot(N, H), 0.0, 1.0);
        vec3 F = fresnel_schlick(f0, clamp(dot(V, H), 0.0, 1.0));
        vec3 specular = F * (ggx_d(alpha, nh) * smith_ggx_correlated_v(alpha, nv, nl));
        vec3 diffuse = (1.0 - F) * diffuseColor / kPi;
        color += (diffuse + specular) * incoming * nl;
    }

    int envIndex = _GlobalCB.g.envMapIndex;
    if (envIndex >= 0 && envIndex < _EnvMapDataBuffer.r.length()) {
        GpuEnvMap e = _EnvMapDataBuffer.r[envIndex];
        if (env_has_ibl(e)) {
            vec3 scale = env_scale(e);
            vec3 irradiance = env_diffuse(e, N) * scale;
            vec3 R = reflect(-V, N);
            float lod = roughness * float(kEnvMapMips - 1u);
            vec3 prefiltered = textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(e.prefilteredTexture)],
                                                    _BindlessSamplers[nonuniformEXT(e.samplerSlot)]),
                                          env_uv(e, R), lod).rgb * scale;
            vec2 fgd = textureLod(sampler2D(_FGDTexture, _FGDSampler), vec2(nv, roughness), 0.0).rg;
            vec3 singleScatter = f0 * fgd.x + fgd.y;
            float energy = fgd.x + fgd.y;
            vec3 averageFresnel = f0 + (1.0 - f0) / 21.0;
            vec3 multiScatter = singleScatter * averageFresnel / (1.0 - (1.0 - energy) * averageFresnel);
            vec3 specular = singleScatter * prefiltered + multiScatter * (1.0 - energy) * irradiance;
            vec3 diffuse = diffuseColor * (1.0 - singleScatter - multiScatter * (1.0 - energy)) * irradiance;
            color += (specular + diffuse) * occlusion;
        }
    }
    return color;
}
