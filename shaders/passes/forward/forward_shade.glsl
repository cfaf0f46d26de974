#extension GL_EXT_samplerless_texture_functions : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_ballot : require
// Shades the Forward mode's pixels from its visibility target, once per pixel
// and triangle: each surface is rebuilt where the camera ray through the
// pixel's centre meets the triangle's plane (as a rasteriser interpolates,
// even past the triangle's edge), with uv gradients from the rays through the
// next pixels. With multisampling (QEL_FORWARD_MULTISAMPLED) each surface a
// pixel shows is shaded once and weighed by its samples: the colour
// is the average over the covered samples and the coverage target holds the
// covered fraction (red) and whether any sample was covered (green). Pixels
// no geometry covers keep their colour, for the sky to fill.
#include "passes/forward/forward_shading.glsl"
#include "passes/forward/forward_visibility.glsl"
#include "shared/forward_dispatch.h"
#include "view.glsl"
layout(local_size_x = 64) in;

#ifdef QEL_FORWARD_MULTISAMPLED
layout(set = 0, binding = 13) uniform utexture2DMS _VisibilityTexture;
layout(set = 0, binding = 14, rg8) uniform writeonly image2D _CoverageTextureRW;
#else
layout(set = 0, binding = 13) uniform utexture2D _VisibilityTexture;
#endif
layout(set = 0, binding = 15, r11f_g11f_b10f) uniform writeonly image2D _ColorTextureRW;
layout(push_constant) uniform Constants { uint width; uint height; } pc;

// The software device hands each of its threads one fixed run of
// consecutive groups, and shading costs differ widely between parts of the
// image (sky, surfaces in light); a thread the machine runs late would hold
// the whole frame back. So each group takes tiles from one queue until it is
// empty: the first group on every thread shares the image out as the threads
// actually run, and the rest find nothing left. Each SIMD group takes its
// strips of tiles by itself: a group-wide barrier per tile costs the
// software device more than the balance gains.
layout(set = 0, binding = 19) coherent buffer type__TileQueueRW { uint next; } _TileQueueRW;

// Barycentrics of v1 and v2 where the ray meets the plane of (p0, p0 + e1, p0 + e2).
vec2 plane_barycentrics(vec3 origin, vec3 direction, vec3 p0, vec3 e1, vec3 e2) {
    vec3 pv = cross(direction, e2);
    float det = dot(e1, pv);
    float inv = abs(det) > 1e-30 ? 1.0 / det : 0.0;
    vec3 tv = origin - p0;
    return vec2(dot(tv, pv), dot(direction, cross(tv, e1))) * inv;
}

ForwardSurface forward_surface(uint word, vec2 pixel, GpuCamera camera) {
    uint instanceIndex = forward_visibility_instance(word);
    GpuInstance instance = _InstanceBuffer.r[instanceIndex];
    GpuEntity e = _EntityBuffer.r[instance.entityIndex];
    SurfaceTriangle t = surface_triangle(instanceIndex, forward_visibility_triangle(word));
    vec3 p0 = (e.world * vec4(t.v0.position, 1.0)).xyz;
    vec3 e1 = (e.world * vec4(t.v1.position, 1.0)).xyz - p0;
    vec3 e2 = (e.world * vec4(t.v2.position, 1.0)).xyz - p0;
    vec2 b = plane_barycentrics(camera.position, camera_ray_direction(camera, pixel), p0, e1, e2);
    vec2 bx = plane_barycentrics(camera.position, camera_ray_direction(camera, pixel + vec2(1.0, 0.0)), p0, e1, e2);
    vec2 by = plane_barycentrics(camera.position, camera_ray_direction(camera, pixel + vec2(0.0, 1.0)), p0, e1, e2);
    vec3 w = vec3(1.0 - b.x - b.y, b.x, b.y);

    ForwardSurface f;
    f.world = p0 + e1 * b.x + e2 * b.y;
    f.normal = transpose(mat3(e.worldInverse)) *
               (QEL_UNPACK_VEC3(t.v0.normal) * w.x + QEL_UNPACK_VEC3(t.v1.normal) * w.y +
                QEL_UNPACK_VEC3(t.v2.normal) * w.z);
    f.tangent = mat3(e.world) * (QEL_UNPACK_VEC3(t.v0.tangent) * w.x + QEL_UNPACK_VEC3(t.v1.tangent) * w.y +
                                 QEL_UNPACK_VEC3(t.v2.tangent) * w.z);
    vec2 du = t.v1.uv - t.v0.uv, dv = t.v2.uv - t.v0.uv;
    f.uv = t.v0.uv + du * b.x + dv * b.y;
    f.uvDx = du * (bx.x - b.x) + dv * (bx.y - b.y);
    f.uvDy = du * (by.x - b.x) + dv * (by.y - b.y);
    vec3 face = cross(e1, e2);
    f.geometric = dot(face, face) > 0.0 ? normalize(face) : vec3(0.0, 1.0, 0.0);
    f.material = instance.materialIndex;
    f.front = forward_visibility_front(word);
    return f;
}

// How far along the pixel's camera ray (in units of its direction) the
// triangle's plane lies.
float ray_distance(uint word, vec2 pixel, GpuCamera camera) {
    uint instanceIndex = forward_visibility_instance(word);
    mat4 world = _EntityBuffer.r[_InstanceBuffer.r[instanceIndex].entityIndex].world;
    SurfaceTriangle t = surface_triangle(instanceIndex, forward_visibility_triangle(word));
    vec3 p0 = (world * vec4(t.v0.position, 1.0)).xyz;
    vec3 face = cross((world * vec4(t.v1.position, 1.0)).xyz - p0, (world * vec4(t.v2.position, 1.0)).xyz - p0);
    vec3 direction = camera_ray_direction(camera, pixel);
    float along = dot(face, direction);
    return abs(along) > 1e-30 ? dot(face, p0 - camera.position) / along : 0.0;
}

vec3 shade_word(uint word, vec2 pixel, GpuCamera camera) {
    return forward_shade(forward_surface(word, pixel, camera), camera);
}

void shade_pixel(ivec2 p, GpuCamera camera) {
    if (p.x >= int(pc.width) || p.y >= int(pc.height)) return;
    vec2 pixel = vec2(p) + 0.5;
#ifdef QEL_FORWARD_MULTISAMPLED
    // The target's own count: modes the device lacks run at what it has.
    const int kMaxSamples = 8;
    int samples = min(textureSamples(_VisibilityTexture), kMaxSamples);
    uint words[kMaxSamples];
    int weights[kMaxSamples];
    int distinct = 0;
    int covered = 0;
    for (int s = 0; s < samples; ++s) {
        uint word = texelFetch(_VisibilityTexture, p, s).r;
        if (word == kVBufferEmpty) continue;
        ++covered;
        int k = 0;
        while (k < distinct && words[k] != word) ++k;
        if (k == distinct) {
            words[k] = word;
            weights[k] = 0;
            ++distinct;
        }
        ++weights[k];
    }
    // Neighbouring triangles of one meshlet instance, seen from one side and
    // met by the pixel's ray at about one distance, are one patch of one
    // surface: the pixel shades it once, on the triangle that came first.
    if (distinct > 1) {
        float hits[kMaxSamples];
        for (int k = 0; k < distinct; ++k) hits[k] = ray_distance(words[k], pixel, camera);
        for (int k = 1; k < distinct; ++k)
            for (int j = 0; j < k; ++j)
                if (weights[j] > 0 && (words[j] & ~kVBufferTriangleMask) == (words[k] & ~kVBufferTriangleMask) &&
                    abs(hits[k] - hits[j]) <= 0.01 * hits[j]) {
                    weights[j] += weights[k];
                    weights[k] = 0;
                    break;
                }
    }
    vec3 sum = vec3(0.0);
    for (int k = 0; k < distinct; ++k)
        if (weights[k] > 0) sum += shade_word(words[k], pixel, camera) * float(weights[k]);
    imageStore(_CoverageTextureRW, p, vec4(float(covered) / float(max(samples, 1)), covered > 0 ? 1.0 : 0.0, 0.0, 0.0));
    if (covered > 0) imageStore(_ColorTextureRW, p, vec4(sum / float(covered), 1.0));
#else
    uint word = texelFetch(_VisibilityTexture, p, 0).r;
    if (word == kVBufferEmpty) return;
    imageStore(_ColorTextureRW, p, vec4(shade_word(word, pixel, camera), 1.0));
#endif
}

// Tiles go out in strips of kStrip along a row, which keeps a thread's
// reads together.
const uint kStrip = 4u;

void main() {
    GpuCamera camera = view_camera();
    uint tilesX = (pc.width + 7u) / 8u;
    uint stripsX = (tilesX + kStrip - 1u) / kStrip;
    uint strips = stripsX * ((pc.height + 7u) / 8u);
    for (;;) {
        uint strip = 0u;
        if (subgroupElect()) strip = atomicAdd(_TileQueueRW.next, 1u);
        strip = subgroupBroadcastFirst(strip);
        if (strip >= strips) return;
        uvec2 origin = uvec2(strip % stripsX * kStrip, strip / stripsX) * 8u;
        for (uint k = gl_SubgroupInvocationID; k < 64u * kStrip; k += gl_SubgroupSize)
            shade_pixel(ivec2(origin + uvec2(k / 64u * 8u + k % 8u, k % 64u / 8u)), camera);
    }
}
