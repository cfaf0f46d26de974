// Declarations shared by the splatting programs.
#ifndef QEL_SPLAT_COMMON_GLSL
#define QEL_SPLAT_COMMON_GLSL

#include "view.glsl"
#include "shared/gpu_light_field.h"
#include "shared/gpu_splat_view.h"

// Threads per group of the per-splat programs; the pass refuses counts that
// would need more than 65535 groups.
const uint kSplatGroupSize = 1024u;
// The key of a splat that is not drawn: it sorts after every distance.
const uint kCulledKey = 0xFFFFFFFFu;
// A splat is drawn where its weight reaches 1/255; no pixel takes more than 0.99.
const float kMinAlpha = 1.0 / 255.0;
const float kMaxAlpha = 0.99;
// The Jacobian of the projection is taken no further out than this (in units
// of the view's half extent): the linearisation's error grows without bound
// towards the horizon. It does not decide which splats are drawn.
const float kJacobianMargin = 1.3;
// Added to the screen covariance's diagonal (pixels^2) against aliasing.
const float kDilation = 0.3;

// View space: x right, y up, the camera looking down -z.
vec3 to_view(GpuCamera c, vec3 world) { return transpose(mat3(c.viewRotation)) * (world - c.position); }

mat3 rows_to_mat3(float m[9]) { return mat3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]); }

// Rotation of a unit quaternion (x, y, z, w), acting on column vectors.
mat3 quaternion_matrix(vec4 q) {
    q = normalize(q);
    float x = q.x, y = q.y, z = q.z, w = q.w;
    return mat3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y),
                2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x),
                2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y));
}

// A splat as the view sees it: its centre and the covariance of its screen
// ellipse, the 3D covariance through the perspective's Jacobian at the centre,
// widened by kDilation.
struct SplatFootprint {
    vec3 view;   // centre in view space
    vec4 clip;   // centre in clip space
    vec2 center; // pixels, from the viewport's top-left corner
    vec3 cov;    // xx, xy, yy in pixels^2
};

SplatFootprint splat_footprint(GpuCamera c, GpuSplat s, GpuSplatChunk chunk) {
    // Covariance in world space: the light field's rotation and scale after
    // the splat's own.
    mat3 local = quaternion_matrix(vec4(s.rotation[0], s.rotation[1], s.rotation[2], s.rotation[3])) *
                 mat3(vec3(s.scale[0], 0.0, 0.0), vec3(0.0, s.scale[1], 0.0), vec3(0.0, 0.0, s.scale[2]));
    mat3 m = rows_to_mat3(chunk.scaleRotation) * local;
    mat3 toView = transpose(mat3(c.viewRotation));
    mat3 sigma = toView * (m * transpose(m)) * transpose(toView);

    SplatFootprint f;
    f.view = to_view(c, s.position);
    float d = -f.view.z;
    vec2 size = vec2(camera_size(c));
    vec2 focal = vec2(c.projection[0][0], c.projection[1][1]) * 0.5 * size;
    vec2 limit = kJacobianMargin / vec2(c.projection[0][0], c.projection[1][1]);
    vec2 t = clamp(f.view.xy / d, -limit, limit);
    // Pixel x grows with view x, pixel y against view y.
    vec3 jx = vec3(focal.x / d, 0.0, focal.x * t.x / d);
    vec3 jy = vec3(0.0, -focal.y / d, -focal.y * t.y / d);
    f.cov = vec3(dot(jx, sigma * jx) + kDilation, dot(jx, sigma * jy), dot(jy, sigma * jy) + kDilation);

    f.clip = c.projection * vec4(f.view, 1.0);
    vec2 ndc = f.clip.xy / f.clip.w;
    f.center = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5) * size;
    return f;
}

// Half extents of the rectangle around the ellipse where the weight
// opacity * exp(-q / 2) falls to kMinAlpha.
vec2 splat_extent(vec3 cov, float opacity) { return sqrt(2.0 * log(opacity / kMinAlpha) * cov.xz); }

// Whether any of the splat can show: in front of the near plane, not too
// faint, and its ellipse, out to the weight's cut-off, reaching into the view.
// A splat whose centre lies outside the view may still cover its edge.
bool splat_reaches_view(GpuCamera c, GpuSplat s, GpuSplatChunk chunk) {
    if (!(s.opacity >= kMinAlpha)) return false;
    vec3 v = to_view(c, s.position);
    if (!(-v.z > half_lo(c.nearFar))) return false;
    SplatFootprint f = splat_footprint(c, s, chunk);
    if (!(f.cov.x * f.cov.z - f.cov.y * f.cov.y > 0.0)) return false;
    // One pixel of slack: the draw reads the opacity back as a half.
    vec2 extent = splat_extent(f.cov, s.opacity) + 1.0;
    vec2 size = vec2(camera_size(c));
    return all(greaterThan(f.center + extent, vec2(0.0))) && all(lessThan(f.center - extent, size));
}

#endif
