// Indirect lighting of the fast path tracer: one group per listed 8 x 8 tile
// (the tile list at the push constants' read offset), samples-per-iteration
// paths per pixel, averaged with the earlier iterations' into the colour
// target. What it gathers at the visible surface: the environment (sampled by
// the tile's distribution and by the BRDF, weighted by the balance heuristic)
// and light that reaches it after bounces, where each bounce adds the
// surface's emission, the shadowed punctual lights (QEL_FPT_LIGHTS) and, on
// escape, the environment. Direct punctual light at the visible surface and its
// emission are the direct stage's. Multisampled targets (QEL_FPT_MS): the
// paths of a pixel start from its covered samples in turn.
#define QEL_FPT_GBUFFER0
#define QEL_FPT_COVERAGE
#include "passes/fast_path_tracer/fpt_scene.glsl"
#include "passes/fast_path_tracer/fpt_targets.glsl"
#include "passes/fast_path_tracer/fpt_tile_cdf_layout.glsl"
#include "shared/gpu_env_map.h"

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 9) readonly buffer type__EnvMapDataBuffer { GpuEnvMap r[]; } _EnvMapDataBuffer;
layout(set = 0, binding = 10) readonly buffer type__EnvMapCDFBuffer { uint w[]; } _EnvMapCDFBuffer;
layout(set = 0, binding = 11) readonly buffer type__Rank1Buffer { float values[]; } _Rank1Buffer;
layout(set = 0, binding = 12) readonly buffer type__ScramblingKeyBuffer { uint values[]; } _ScramblingKeyBuffer;
layout(set = 0, binding = 13) readonly buffer type__LDBNOffsetBuffer { uint values[]; } _LDBNOffsetBuffer;
layout(set = 0, binding = 14) uniform texture2D _FGDTexture;
layout(set = 0, binding = 15) uniform sampler _FGDSampler;
layout(set = 0, binding = 16) readonly buffer type__TileBuffer { uint t[]; } _TileBuffer;
layout(set = 0, binding = 17) readonly buffer type__EnvMapTileCDFBuffer { uint w[]; } _EnvMapTileCDFBuffer;
layout(push_constant) uniform Constants {
    uint iteration;
    uint readOffset;
    uint tilesX;
    uint samplesPerIteration;
    uint writeOffset;
    uint samples;
} pc;

#include "env_lighting.glsl"
#include "scene/material_surface.glsl"
#include "ldbn.glsl"

// Bounces after the visible surface.
const uint kBounces = 2u;

bool env_valid(out GpuEnvMap e) {
    int index = _GlobalCB.g.envMapIndex;
    if (index < 0 || uint(index) >= uint(_EnvMapDataBuffer.r.length())) return false;
    e = _EnvMapDataBuffer.r[index];
    return e.radianceTexture != kGpuSlotNone && e.samplerSlot != kGpuSlotNone;
}

// The world direction of a direction in the map's own frame (env_map_direction undone).
vec3 env_world_direction(GpuEnvMap e, vec3 d) {
    float a = unpackHalf2x16(e.multiplierRotation).y;
    float c = cos(a), s = sin(a);
    return vec3(c * d.x + s * d.z, d.y, -s * d.x + c * d.z);
}

float tile_cdf(uint base, uint k) {
    vec2 pair = unpackHalf2x16(_EnvMapTileCDFBuffer.w[base + k / 2u]);
    return (k & 1u) == 0u ? pair.x : pair.y;
}

float tile_cell_probability(uint base, uint k) { return tile_cdf(base, k) - (k == 0u ? 0.0 : tile_cdf(base, k - 1u)); }

// Solid-angle density of the tile distribution in a world direction.
float tile_pdf(GpuEnvMap e, uint base, vec3 L) {
    vec2 uv = env_uv(e, L);
    uvec2 cell = min(uvec2(uv * float(kTileCdfSide)), uvec2(kTileCdfSide - 1u));
    return tile_cell_probability(base, cell.y * kTileCdfSide + cell.x) * float(kTileCdfCells) / (4.0 * kPi);
}

vec3 tile_sample(GpuEnvMap e, uint base, vec3 u, out float pdf) {
    uint k = 0u;
    for (; k < kTileCdfCells - 1u; ++k)
        if (u.x < tile_cdf(base, k)) break;
    pdf = tile_cell_probability(base, k) * float(kTileCdfCells) / (4.0 * kPi);
    vec2 uv = (vec2(k % kTileCdfSide, k / kTileCdfSide) + u.yz) / float(kTileCdfSide);
    return env_world_direction(e, octahedral_decode(uv));
}

// The BRDF's sampling: the GGX lobe with the weight of its reflectance at
// normal incidence against the diffuse one, else the cosine.
float specular_probability(Surface s) {
    vec3 f0 = mix(vec3(0.04), s.albedo, s.metalness);
    float specular = luminance(f0), diffuse = luminance(s.albedo * (1.0 - s.metalness));
    return diffuse <= 0.0 ? 1.0 : clamp(specular / (specular + diffuse), 0.1, 0.9);
}

float brdf_pdf(Surface s, vec3 V, vec3 L) {
    float nl = dot(s.N, L);
    if (nl <= 0.0) return 0.0;
    float alpha = max(s.roughness * s.roughness, 2e-3);
    vec3 H = normalize(V + L);
    float nh = clamp(dot(s.N, H), 0.0, 1.0), vh = max(dot(V, H), 1e-6);
    float ps = specular_probability(s);
    return ps * ggx_d(alpha, nh) * nh / (4.0 * vh) + (1.0 - ps) * nl / kPi;
}

vec3 brdf_sample(Surface s, vec3 V, vec3 u) {
    mat3 frame = frame_around(s.N);
    if (u.x < specular_probability(s)) {
        vec3 H = frame * ggx_sample_half(max(s.roughness * s.roughness, 2e-3), u.yz);
        return reflect(-V, H);
    }
    float r = sqrt(u.y), phi = 2.0 * kPi * u.z;
    return frame * vec3(r * cos(phi), r * sin(phi), sqrt(max(0.0, 1.0 - u.y)));
}

// The closest blocking surface along a ray; false on escape.
bool trace_closest(vec3 origin, vec3 dir, out Surface s, out vec3 emission) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsNoneEXT, 0xFF, origin, 0.0, dir, 1e30);
    surface_query_proceed(query);
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    uint entityIndex = uint(rayQueryGetIntersectionInstanceIdEXT(query, true));
    uint primitive = uint(rayQueryGetIntersectionPrimitiveIndexEXT(query, true));
    vec2 bary = rayQueryGetIntersectionBarycentricsEXT(query, true);
    uint instanceIndex = surface_instance(entityIndex, primitive);
    GpuEntity entity = _EntityBuffer.r[entityIndex];
    GpuMaterial m = _MaterialBuffer.r[_InstanceBuffer.r[instanceIndex].materialIndex];
    SurfaceTriangle t = surface_triangle(instanceIndex, primitive % kMeshletTriangleCount);
    vec3 w = vec3(1.0 - bary.x - bary.y, bary);
    vec3 p0 = world_position(entity, t.v0.position), p1 = world_position(entity, t.v1.position),
         p2 = world_position(entity, t.v2.position);
    s.position = origin + dir * rayQueryGetIntersectionTEXT(query, true);
    vec3 Ng = normalize(cross(p1 - p0, p2 - p0));
    vec3 n = QEL_UNPACK_VEC3(t.v0.normal) * w.x + QEL_UNPACK_VEC3(t.v1.normal) * w.y + QEL_UNPACK_VEC3(t.v2.normal) * w.z;
    vec3 N = transpose(mat3(entity.worldInverse)) * n;
    N = dot(N, N) > 0.0 ? normalize(N) : Ng;
    if (dot(Ng, dir) > 0.0) Ng = -Ng;
    if (dot(N, Ng) < 0.0) N = -N;
    s.N = N;
    s.Ng = Ng;
    MaterialSample ms = material_sample(m, t.v0.uv * w.x + t.v1.uv * w.y + t.v2.uv * w.z);
    s.albedo = ms.albedo.rgb;
    s.roughness = ms.roughness;
    s.metalness = ms.metalness;
    emission = ms.emission;
    return true;
}

void main() {
    uint tile = _TileBuffer.t[pc.readOffset + gl_WorkGroupID.x];
    uvec2 pixel = uvec2(tile % pc.tilesX, tile / pc.tilesX) * 8u + gl_LocalInvocationID.xy;
    GpuCamera camera = view_camera();
    if (any(greaterThanEqual(pixel, camera_size(camera)))) return;
    ivec2 p = ivec2(pixel);

    int samples = target_samples();
    int coveredSamples[8];
    int covered = 0;
    for (int s = 0; s < samples && s < 8; ++s)
        if (target_visibility(p, s) != kVBufferEmpty) coveredSamples[covered++] = s;
    if (covered == 0) return;

    GpuEnvMap env;
    bool hasEnv = env_valid(env);
    uint cdfBase = tile * kTileCdfWords;
    hasEnv = hasEnv && uintBitsToFloat(_EnvMapTileCDFBuffer.w[cdfBase + kTileCdfTotalWord]) > 0.0;

    vec3 eye = camera.position;
    vec3 dir = normalize(camera_ray_direction(camera, vec2(pixel) + 0.5));
    uint spp = max(pc.samplesPerIteration, 1u);
    // Every frame draws other samples of the sequence.
    uint firstSample = (_GlobalCB.g.frameIndex * 4u + pc.iteration) * spp;
    vec3 sum = vec3(0.0);
    for (uint j = 0u; j < spp; ++j) {
        int sampleIndex = coveredSamples[j % uint(covered)];
        uint word = target_visibility(p, sampleIndex);
        Surface s = visible_surface(word, target_gbuffer0(p, sampleIndex), eye, dir);
        vec3 V = -dir;
        uint n = firstSample + j;
        uint d = 0u;
        vec3 radiance = vec3(0.0);
        vec3 origin = ray_origin(s.position, s.Ng, eye);

        // The environment by the tile's distribution.
        if (hasEnv) {
            float lightPdf;
            vec3 L = tile_sample(env, cdfBase, vec3(ldbn_sample(pixel, n, 0u), ldbn_sample(pixel, n, 1u),
                                                    ldbn_sample(pixel, n, 2u)), lightPdf);
            vec3 f = brdf_cos(s, V, L);
            if (lightPdf > 0.0 && max(f.r, max(f.g, f.b)) > 0.0 && !surface_occluded(_RTAS, origin, L, 1e30)) {
                float bsdfPdf = brdf_pdf(s, V, L);
                // Power heuristic against the BRDF's sampling.
                radiance += f * env_radiance(env, L) * (lightPdf / (lightPdf * lightPdf + bsdfPdf * bsdfPdf));
            }
        }
        d = 3u;
        // Then the BRDF's own path.
        vec3 throughput = vec3(1.0);
        for (uint bounce = 0u; bounce <= kBounces; ++bounce) {
            vec3 u = vec3(ldbn_sample(pixel, n, d), ldbn_sample(pixel, n, d + 1u), ldbn_sample(pixel, n, d + 2u));
            d += 3u;
            vec3 L = brdf_sample(s, V, u);
            float pdf = brdf_pdf(s, V, L);
            vec3 f = brdf_cos(s, V, L);
            if (pdf <= 0.0 || max(f.r, max(f.g, f.b)) <= 0.0) break;
            throughput *= f / pdf;
            Surface next;
            vec3 emission;
            if (!trace_closest(origin, L, next, emission)) {
                if (hasEnv || env_valid(env)) {
                    float w = 1.0;
                    if (bounce == 0u && hasEnv) {
                        float lightPdf = tile_pdf(env, cdfBase, L);
                        w = pdf * pdf / (pdf * pdf + lightPdf * lightPdf);
                    }
                    radiance += throughput * env_radiance(env, L) * w;
                }
                break;
            }
            radiance += throughput * emission;
            if (bounce == kBounces) break;
            V = -L;
            s = next;
            origin = ray_origin(s.position, s.Ng, origin);
#ifdef QEL_FPT_LIGHTS
            radiance += throughput * punctual_lighting(s, V, origin);
#endif
        }
        sum += radiance;
    }
    vec3 value = sum / float(spp);
    if (pc.iteration > 0u) {
        // Every listed tile ran in all earlier iterations with as many samples.
        float i = float(pc.iteration);
        value = (imageLoad(_ColorTextureRW, p).rgb * i + value) / (i + 1.0);
    }
    imageStore(_ColorTextureRW, p, vec4(finite_radiance(value).rgb, 1.0));
}
