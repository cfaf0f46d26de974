// The sky of a pixel: the radiance of the view's environment map in the
// pixel's direction, black when the view has none. Drawn by the sky program
// and, for multisampled Forward views, by the composite or the grading
// program; the reference path tracer gives it to the camera rays that leave
// the scene. Needs _GlobalCB,
// _CameraBuffer, _EnvMapDataBuffer and the bindless 2D textures and samplers.
#ifndef QEL_SKY_GLSL
#define QEL_SKY_GLSL

#include "env_radiance.glsl"
#include "hdr_target.glsl"

// The sky along a camera ray's direction (not necessarily of unit length).
vec3 sky_radiance_along(vec3 dir) {
    vec3 radiance = vec3(0.0);
    int e = _GlobalCB.g.envMapIndex;
    if (e >= 0 && uint(e) < uint(_EnvMapDataBuffer.r.length()) && dot(dir, dir) > 0.0)
        radiance = env_radiance(_EnvMapDataBuffer.r[e], dir);
    return radiance;
}

vec3 sky_radiance(vec2 pixel) {
    return sky_radiance_along(camera_ray_direction(_CameraBuffer.r[_GlobalCB.g.cameraIndex], pixel));
}

// A multisampled view's pixel with the sky behind its geometry: the resolved
// colour of the covered fraction over the sky, which keeps the precision of
// the views' HDR format, as a background target holds it. An uncovered
// pixel's colour was never written: only the sky counts there.
vec3 sky_behind(vec3 colour, float covered, vec2 pixel) {
    vec3 sky = covered < 1.0 ? as_hdr_target(sky_radiance(pixel)) : vec3(0.0);
    return covered > 0.0 ? mix(sky, colour, covered) : sky;
}

#endif
