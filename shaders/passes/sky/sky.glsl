// The sky of a pixel: the radiance of the view's environment map in the
// pixel's direction, black when the view has none. Drawn by the sky program
// and, for multisampled Forward views, by the composite. Needs _GlobalCB,
// _CameraBuffer, _EnvMapDataBuffer and the bindless 2D textures and samplers.
#ifndef QEL_SKY_GLSL
#define QEL_SKY_GLSL

#include "env_radiance.glsl"

vec3 sky_radiance(vec2 pixel) {
    vec3 dir = camera_ray_direction(_CameraBuffer.r[_GlobalCB.g.cameraIndex], pixel);
    vec3 radiance = vec3(0.0);
    int e = _GlobalCB.g.envMapIndex;
    if (e >= 0 && uint(e) < uint(_EnvMapDataBuffer.r.length()) && dot(dir, dir) > 0.0)
        radiance = env_radiance(_EnvMapDataBuffer.r[e], dir);
    return radiance;
}

#endif
