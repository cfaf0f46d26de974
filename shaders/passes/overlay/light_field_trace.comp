#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "view.glsl"
#include "sh_degree3.glsl"
#include "trained_color.glsl"
#include "shared/gpu_light_field.h"
#include "shared/gpu_voxel_octree.h"
// One thread per pixel: walks the view ray through the voxel light field's
// octree, cell after cell, up to the nearest geometry, and leaves the
// premultiplied colour and coverage of the volume in the light-field target.
// The root cube spans -0.5 .. 0.5 in the field's space; a voxel's corner
// values, decoded with the properties' scale and offset, are densities per
// world unit, interpolated trilinearly; its colour is its harmonics for the
// ray's direction in the field's frame, clamped to 0 .. 1, times the tint: a
// display value, as a trained splat's is, decoded to linear light.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) uniform texture2D _DepthTexture;
layout(set = 0, binding = 2) uniform type__VoxelLightFieldPropertiesCB { GpuVoxelLightFieldProperties p; }
    _VoxelLightFieldPropertiesCB;
layout(set = 0, binding = 3) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 4) readonly buffer type__LightFieldOctree { GpuOctreeNode r[]; } _LightFieldOctree;
layout(set = 0, binding = 5) readonly buffer type__VoxelLightFieldData { GpuVoxel r[]; } _VoxelLightFieldData;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D _LightFieldTexture;

// The walk below enters one cell first and then crosses one plane of the
// finest grid (2^kOctreeMaxDepth cells per axis, no cell is deeper) into each
// next cell, every plane at most once: so it visits at most
// 3 (2^kOctreeMaxDepth - 1) + 1 cells, all the cells a ray can cross in any
// octree the loader accepts. The bound only stops a walk that rounding might
// keep from advancing.
const uint kMaxCellsOnRay = 3u * (1u << kOctreeMaxDepth) - 2u;
const uint kStepsPerLeaf = 4u;

// Entry and exit of a ray through a box, as ray parameters.
vec2 box_span(vec3 o, vec3 invD, vec3 lo, vec3 hi) {
    vec3 a = (lo - o) * invD, b = (hi - o) * invD;
    vec3 near = min(a, b), far = max(a, b);
    return vec2(max(max(near.x, near.y), near.z), min(min(far.x, far.y), far.z));
}

float voxel_density(uint voxel, vec3 f) {
    float c[8];
    for (uint j = 0u; j < 8u; ++j)
        c[j] = float((_VoxelLightFieldData.r[voxel].words[voxel_corner_word(j)] >> voxel_corner_shift(j)) & 0xFFu);
    // Corner j sits at (j >> 2 & 1, j >> 1 & 1, j & 1): x the high bit.
    vec4 x0 = vec4(c[0], c[1], c[2], c[3]), x1 = vec4(c[4], c[5], c[6], c[7]);
    vec4 yz = mix(x0, x1, f.x);                     // (y0z0, y0z1, y1z0, y1z1)
    vec2 z = mix(yz.xy, yz.zw, f.y);
    float q = mix(z.x, z.y, f.z);
    GpuVoxelLightFieldProperties p = _VoxelLightFieldPropertiesCB.p;
    return max(q * p.valueScale + p.valueOffset, 0.0);
}

vec3 voxel_color(uint voxel, vec3 direction) {
    float b[16];
    sh_basis16(direction, b);
    vec3 colour = vec3(0.5);
    for (uint i = 0u; i < 16u; ++i) {
        vec3 coefficient;
        for (uint ch = 0u; ch < 3u; ++ch) {
            uint word = _VoxelLightFieldData.r[voxel].words[voxel_half_word(i, ch)];
            coefficient[ch] = unpackHalf2x16(word >> voxel_half_shift(i, ch)).x;
        }
        colour += b[i] * coefficient;
    }
    return clamp(colour, 0.0, 1.0);
}

void main() {
    ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    GpuCamera c = _CameraBuffer.r[_GlobalCB.g.cameraIndex];
    uvec2 size = camera_size(c);
    if (pixel.x >= int(size.x) || pixel.y >= int(size.y)) return;
    GpuVoxelLightFieldProperties p = _VoxelLightFieldPropertiesCB.p;

    vec3 direction = normalize(camera_ray_direction(c, vec2(pixel) + 0.5));
    // The nearest geometry bounds the ray (world distance from the camera).
    float limit = 3.4e38;
    float z = texelFetch(_DepthTexture, pixel, 0).r;
    if (z > 0.0) {  // reversed depth: 0 is the far plane
        vec2 uv = (vec2(pixel) + 0.5) / vec2(size);
        vec4 h = c.inverseViewProjection * vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, z, 1.0);
        limit = dot(h.xyz / h.w, direction);
    }

    // The ray in the field's space, shifted so that the root cube is 0 .. 1;
    // its parameter stays the world distance. A zero component would make
    // the plane distances below 0 x infinity.
    vec3 o = (p.worldToField * vec4(c.position, 1.0)).xyz + 0.5;
    vec3 d = mat3(p.worldToField) * direction;
    d = mix(d, vec3(1e-20), equal(d, vec3(0.0)));
    vec3 invD = 1.0 / d;
    bvec3 forward = greaterThan(d, vec3(0.0));
    vec3 fieldDirection = normalize(d);
    vec2 span = box_span(o, invD, vec3(0.0), vec3(1.0));
    float t = max(span.x, 0.0);
    float end = min(span.y, limit);

    vec3 colour = vec3(0.0);
    float transmittance = 1.0;
    vec3 at = clamp(o + t * d, 0.0, 1.0);
    for (uint cell = 0u; cell < kMaxCellsOnRay && t < end && transmittance > 1e-3; ++cell) {
        // Down from the root to the cell that holds the point; a point on a
        // cell's face belongs to the cell the ray moves into. Cell bounds are
        // multiples of 2^-16, exact in a float.
        uint node = p.rootNode;
        vec3 lo = vec3(0.0);
        float edge = 1.0;
        bool filled = false;
        for (uint level = 0u; level <= p.maxDepth; ++level) {
            GpuOctreeNode n = _LightFieldOctree.r[node];
            if (octree_is_leaf(n.link) != 0u) {
                filled = true;
                break;
            }
            if (level == p.maxDepth) break;
            edge *= 0.5;
            vec3 mid = lo + edge;
            uvec3 b = uvec3(mix(greaterThan(at, mid), greaterThanEqual(at, mid), forward));
            uint k = b.x + 2u * b.y + 4u * b.z;
            lo += vec3(b) * edge;
            if (((n.data >> k) & 1u) == 0u) break;  // an empty cell
            node = octree_child(n.link, n.data, k);
        }
        vec3 hi = lo + edge;
        vec3 exitPlane = mix(lo, hi, forward);
        vec3 planeT = (exitPlane - o) * invD;
        uint axis = planeT.x <= planeT.y ? (planeT.x <= planeT.z ? 0u : 2u) : (planeT.y <= planeT.z ? 1u : 2u);
        float exit = max(planeT[axis], t);
        float stop = min(exit, end);
        if (filled) {
            uint voxel = _LightFieldOctree.r[node].data;
            vec3 tinted = trained_color_to_linear(voxel_color(voxel, fieldDirection) * p.tint);
            float step = (stop - t) / float(kStepsPerLeaf);
            for (uint s = 0u; s < kStepsPerLeaf; ++s) {
                vec3 f = clamp((o + (t + (float(s) + 0.5) * step) * d - lo) / edge, 0.0, 1.0);
                float alpha = 1.0 - exp(-voxel_density(voxel, f) * step);
                colour += transmittance * alpha * tinted;
                transmittance *= 1.0 - alpha;
            }
        }
        // The next point lies exactly on the exit face, so that rounding can
        // neither lead back into this cell nor past a thin neighbour.
        if (exitPlane[axis] == (forward[axis] ? 1.0 : 0.0)) break;  // out of the root cube
        at = clamp(o + exit * d, lo, hi);
        at[axis] = exitPlane[axis];
        t = exit;
    }
    imageStore(_LightFieldTexture, pixel, vec4(colour, 1.0 - transmittance));
}
