// The scene as the fast path tracer's lighting programs read it (bound by
// FastPathTracerPass::bind_scene and the direct stage), the surface behind a
// visibility word and the lights.
#ifndef QEL_FPT_SCENE_GLSL
#define QEL_FPT_SCENE_GLSL
#extension GL_EXT_ray_query : require
#extension GL_EXT_nonuniform_qualifier : require
#include "common.glsl"
#include "view.glsl"
#include "shared/gpu_light.h"
#include "gbuffer.glsl"
#include "env_map.glsl"
#include "scene/scene_bindings.glsl"

layout(set = 0, binding = 7) uniform accelerationStructureEXT _RTAS;
#ifdef QEL_FPT_LIGHTS
layout(set = 0, binding = 8) readonly buffer type__LightBuffer { GpuLight r[]; } _LightBuffer;
#endif
layout(set = 0, binding = 24, r11f_g11f_b10f) uniform image2D _ColorTextureRW;
layout(set = 1, binding = 1) uniform textureCube _BindlessTexturesCube[512];

#include "scene/scene_hit.glsl"
#include "ggx.glsl"
#include "scene/punctual_light.glsl"

// A surface point as the lighting programs see it: shading normal N and
// geometric normal Ng both on the side the viewer (or the incoming ray) is.
struct Surface {
    vec3 position;
    vec3 N;
    vec3 Ng;
    vec3 albedo;
    float roughness;
    float metalness;
};

vec3 world_position(GpuEntity e, vec3 p) { return (e.world * vec4(p, 1.0)).xyz; }

// The point of a visibility word's triangle under a camera ray, and its
// geometric normal facing the ray's origin.
vec3 visible_point(uint word, vec3 origin, vec3 dir, out vec3 Ng) {
    uint instanceIndex = vbuffer_instance(word);
    GpuEntity e = _EntityBuffer.r[_InstanceBuffer.r[instanceIndex].entityIndex];
    SurfaceTriangle t = surface_triangle(instanceIndex, vbuffer_triangle(word));
    vec3 p0 = world_position(e, t.v0.position), p1 = world_position(e, t.v1.position),
         p2 = world_position(e, t.v2.position);
    Ng = cross(p1 - p0, p2 - p0);
    float len = length(Ng);
    Ng = len > 0.0 ? Ng / len : -dir;
    if (dot(Ng, dir) > 0.0) Ng = -Ng;
    float denom = dot(dir, Ng);
    float t0 = abs(denom) > 1e-8 ? dot(p0 - origin, Ng) / denom : -1.0;
    return t0 > 0.0 ? origin + dir * t0 : (p0 + p1 + p2) / 3.0;
}

// The surface a visibility word and its G-buffer 0 words describe, seen
// along a camera ray; the shading normal is kept on the viewer's side and
// turned no further from the viewer than the surface's front allows.
Surface visible_surface(uint word, uvec2 g, vec3 eye, vec3 dir) {
    Surface s;
    s.position = visible_point(word, eye, dir, s.Ng);
    s.N = gbuffer0_normal(g);
    if (dot(s.N, s.Ng) < 0.0) s.N = normalize(s.N - 1.01 * dot(s.N, s.Ng) * s.Ng);
    s.N = material_normal_facing(s.N, s.Ng, -dir);
    s.albedo = gbuffer0_albedo(g);
    s.roughness = gbuffer0_roughness(g);
    s.metalness = gbuffer0_metalness(g);
    return s;
}

// Off the surface along the geometric normal, for a path that came from `from`.
vec3 ray_origin(vec3 p, vec3 Ng, vec3 from) { return ray_offset_origin(p, Ng, length(p - from)); }

// GGX specular with height-correlated Smith visibility plus Lambert diffuse
// weighted by 1 - F, times the cosine: the forward pass's model.
vec3 brdf_cos(Surface s, vec3 V, vec3 L) {
    float nl = dot(s.N, L), nv = dot(s.N, V);
    if (nl <= 0.0 || dot(s.Ng, L) <= 0.0) return vec3(0.0);
    nv = clamp(nv, 1e-4, 1.0);
    float alpha = max(s.roughness * s.roughness, 2e-3);
    vec3 f0 = mix(vec3(0.04), s.albedo, s.metalness);
    vec3 H = normalize(V + L);
    float nh = clamp(dot(s.N, H), 0.0, 1.0);
    vec3 F = fresnel_schlick(f0, clamp(dot(V, H), 0.0, 1.0));
    vec3 specular = F * (ggx_d(alpha, nh) * smith_ggx_correlated_v(alpha, nv, nl));
    vec3 diffuse = (1.0 - F) * s.albedo * (1.0 - s.metalness) / kPi;
    return (diffuse + specular) * nl;
}

#ifdef QEL_FPT_LIGHTS
// Light reflected towards V from every punctual light, shadowed by ray queries.
vec3 punctual_lighting(Surface s, vec3 V, vec3 origin) {
    vec3 sum = vec3(0.0);
    uint count = min(_GlobalCB.g.lightCount, uint(_LightBuffer.r.length()));
    for (uint i = 0u; i < count; ++i) {
        vec3 L, incoming;
        float distance;
        if (!light_incoming(_LightBuffer.r[i], s.position, L, distance, incoming)) continue;
        vec3 f = brdf_cos(s, V, L);
        if (max(f.r, max(f.g, f.b)) <= 0.0) continue;
        if ((_LightBuffer.r[i].flags & kGpuLightShadowBit) != 0u &&
            surface_occluded(_RTAS, origin, L, distance - length(origin - s.position)))
            continue;
        sum += f * incoming;
    }
    return sum;
}
#endif

#endif
