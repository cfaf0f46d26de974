// The per-view constant block ("_GlobalCB", 48 bytes) and readers of the
// camera record's packed fields, for the image-space programs.
#ifndef QEL_VIEW_GLSL
#define QEL_VIEW_GLSL

#include "shared/gpu_camera.h"

// One declaration of the per-view record, shared with the C++ side.
#include "shared/global_constants.h"

vec2 render_size(GlobalConstants g) { return vec2(g.renderWidth, g.renderHeight); }
vec2 inv_render_size(GlobalConstants g) { return vec2(g.invRenderWidth, g.invRenderHeight); }

uvec2 camera_size(GpuCamera c) { return uvec2(c.widthHeight & 0xFFFFu, c.widthHeight >> 16); }
float half_lo(uint w) { return unpackHalf2x16(w).x; }
float half_hi(uint w) { return unpackHalf2x16(w).y; }
uint camera_tone_mapper(GpuCamera c) { return c.modes & kCameraToneMapperMask; }
uint camera_anti_aliasing(GpuCamera c) { return (c.modes & kCameraAntiAliasingMask) >> kCameraAntiAliasingShift; }

// World direction through a pixel position of the camera's viewport. A
// program that draws geometry for this camera writes gl_Position =
// viewProjection * (p - position) with y negated, so that pixel row 0 holds
// the top of the view (clip y = +1). Made from the rotation and the
// projection's scales alone: the depth terms, which at a wide near/far ratio
// round until the far plane unprojects to infinity, play no part.
vec3 camera_ray_direction(GpuCamera c, vec2 pixel) {
    vec2 uv = pixel / vec2(camera_size(c));
    vec2 ndc = vec2(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
    return mat3(c.viewRotation) * vec3(ndc.x / c.projection[0][0], ndc.y / c.projection[1][1], -1.0);
}

// Tone mappers as the camera record numbers them.
const uint kToneMapperOff = 0u;
const uint kToneMapperReinhard = 1u;
const uint kToneMapperNeutral = 2u;
const uint kToneMapperAces = 3u;
const uint kToneMapperLut = 4u;

#endif
