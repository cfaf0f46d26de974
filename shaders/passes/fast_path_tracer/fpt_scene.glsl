// The scene as the fast path tracer's lighting programs read it (bound by
// FastPathTracerPass::bind_scene and the direct stage), the surface behind a
// visibility word and the lights.
#ifndef QEL_FPT_SCENE_GLSL
#define QEL_FPT_SCENE_GLSL
#extension GL_EXT_ray_query : require
#extension GL_EXT_nonuniform_qualifier : require
#include "common.glsl"
#include "view.glsl"
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
#include "shared/gpu_light.h"
#include "shared/gpu_material.h"
#include "gbuffer.glsl"
#include "env_map.glsl"

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) readonly buffer type__VertexBuffer { GpuVertex v[]; } _VertexBuffer;
layout(set = 0, binding = 3) readonly buffer type__MeshletBuffer { uint w[]; } _MeshletBuffer;
layout(set = 0, binding = 4) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 5) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 6) readonly buffer type__MaterialBuffer { GpuMaterial r[]; } _MaterialBuffer;
layout(set = 0, binding = 7) uniform accelerationStructureEXT _RTAS;
#ifdef QEL_FPT_LIGHTS
layout(set = 0, binding = 8) readonly buffer type__LightBuffer { GpuLight r[]; } _LightBuffer;
#endif
layout(set = 0, binding = 24, r11f_g11f_b10f) uniform image2D _ColorTextureRW;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[512];
layout(set = 1, binding = 1) uniform textureCube _BindlessTexturesCube[512];
layout(set = 1, binding = 2) uniform sampler _BindlessSamplers[512];

#include "scene/scene_surface.glsl"
#include "ggx.glsl"

GpuCamera view_camera() { return _CameraBuffer.r[_GlobalCB.g.cameraIndex]; }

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

// Offset along the geometric normal that keeps rays off their own surface.
vec3 ray_origin(vec3 p, vec3 Ng, vec3 eye) { return p + Ng * (1e-3 * (1.0 + length(p - eye))); }

vec3 fresnel_schlick(vec3 f0, float vh) { return f0 + (1.0 - f0) * pow(1.0 - vh, 5.0); }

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
// Smooth cut-off at the light's range (none for a range of 0), as in Forward.
float range_window(float distance, float range) {
    if (range <= 0.0) return 1.0;
    float x = distance / range;
    float w = clamp(1.0 - x * x * x * x, 0.0, 1.0);
    return w * w;
}

// Light reflected towards V from every punctual light, shadowed by ray queries.
vec3 punctual_lighting(Surface s, vec3 V, vec3 origin) {
    vec3 sum = vec3(0.0);
    uint count = min(_GlobalCB.g.lightCount, uint(_LightBuffer.r.length()));
    for (uint i = 0u; i < count; ++i) {
        GpuLight light = _LightBuffer.r[i];
        uint type = light.flags & kGpuLightTypeMask;
        vec3 incoming = QEL_UNPACK_VEC3(light.radiance);
        vec3 L;
        float distance = 1e30;
        if (type == 0u) {
            L = QEL_UNPACK_VEC3(light.direction);
            if (dot(L, L) == 0.0) continue;
            L = normalize(L);
        } else {
            vec3 toLight = QEL_UNPACK_VEC3(light.position) - s.position;
            distance = length(toLight);
            if (distance <= 0.0) continue;
            L = toLight / distance;
            incoming *= range_window(distance, light.range) / (distance * distance);
            if (type == 2u) {
                float cosAngle = dot(-L, QEL_UNPACK_VEC3(light.direction));
                incoming *= smoothstep(cos(light.outerAngle), cos(light.innerAngle), cosAngle);
            }
        }
        if (max(incoming.r, max(incoming.g, incoming.b)) <= 0.0) continue;
        vec3 f = brdf_cos(s, V, L);
        if (max(f.r, max(f.g, f.b)) <= 0.0) continue;
        if ((light.flags & kGpuLightShadowBit) != 0u &&
            surface_occluded(_RTAS, origin, L, distance - length(origin - s.position)))
            continue;
        sum += f * incoming;
    }
    return sum;
}
#endif

#endif
