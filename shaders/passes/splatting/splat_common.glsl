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
// Centres this far outside the view (in units of its half extent) are culled.
const float kViewMargin = 1.3;

// View space: x right, y up, the camera looking down -z.
vec3 to_view(GpuCamera c, vec3 world) { return transpose(mat3(c.viewRotation)) * (world - c.position); }

bool splat_in_view(GpuCamera c, vec3 world, float opacity) {
    vec3 v = to_view(c, world);
    vec4 clip = c.projection * vec4(v, 1.0);
    return -v.z > half_lo(c.nearFar) && clip.w > 0.0 && abs(clip.x) <= kViewMargin * clip.w &&
           abs(clip.y) <= kViewMargin * clip.w && opacity >= kMinAlpha;
}

#endif
